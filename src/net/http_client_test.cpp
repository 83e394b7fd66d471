#include "net/http_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "e2e/connect_tunnel.h"
#include "support/fake_http_server.h"
#include "support/scripted_http_server.h"
#include "support/test_tls.h"
#include "support/test_util.h"

namespace vorna::net {
namespace {

using testing::errorOf;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;
using Reply = ScriptedHttpServer::Reply;

// The proxy variables of the process, all unset (an empty value counts as unset) for one scope
// except those given.
class ProxyVariables {
 public:
  explicit ProxyVariables(const std::map<std::string, std::string>& values = {}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      auto it = values.find(name);
      scopes_.push_back(std::make_unique<ScopedEnv>(name, it == values.end() ? "" : it->second));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> scopes_;
};

TEST(HttpClientTest, SendsMethodBodyAndHeadersAsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string contentLength;  // as received; "" when absent
  };
  const std::vector<Case> cases = {
      {"GET", std::nullopt, ""},      {"POST", std::string(R"({"a":1})"), "7"},
      {"POST", std::nullopt, "0"},    {"PATCH", std::string(), "0"},
      {"PUT", std::string("x"), "1"}, {"DELETE", std::string(R"({"repo":"o/n"})"), "14"},
      {"DELETE", std::nullopt, ""},
  };
  FakeHttpServer server;
  server.on("*", "/x", FakeHttpServer::json(201, R"({"ok":true})"));
  HttpClient client(std::chrono::seconds(10));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.method + " body=" + c.body.value_or("(none)"));
    HttpResponse response =
        client.send({c.method, server.url() + "/x?q=1", {{"Authorization", "token t"}}, c.body});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.header("content-TYPE"), "application/json");

    ASSERT_TRUE(server.waitForRequests(i + 1, std::chrono::seconds(10)));
    RecordedRequest got = server.requests().at(i);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/x?q=1");
    EXPECT_EQ(got.body, c.body.value_or(""));
    EXPECT_EQ(got.header("Content-Length"), c.contentLength);
    EXPECT_EQ(got.header("Authorization"), "token t");
    EXPECT_EQ(got.header("User-Agent"), "vorna");
    EXPECT_EQ(got.header("Expect"), "");
    // No form encoding claimed for a body the caller did not type.
    EXPECT_EQ(got.header("Content-Type"), "");
  }
}

TEST(HttpClientTest, CallerHeadersReplaceDefaults) {
  FakeHttpServer server;
  HttpClient client(std::nullopt);
  client.send({"POST",
               server.url() + "/y",
               {{"Content-Type", "application/json"}, {"User-Agent", "other"}},
               "{}"});
  ASSERT_EQ(server.requests().size(), 1u);
  RecordedRequest got = server.requests()[0];
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("User-Agent"), "other");
}

TEST(HttpClientTest, FollowsRedirectsUnlessToldNotTo) {
  FakeHttpServer server;
  server.on("GET", "/old", FakeHttpServer::reply(302, "", {{"Location", "/new"}}));
  server.on("GET", "/new", FakeHttpServer::reply(200, "moved here"));

  HttpResponse followed = HttpClient(std::nullopt).send({"GET", server.url() + "/old"});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "moved here");

  HttpResponse kept =
      HttpClient(std::nullopt, Redirects::kDontFollow).send({"GET", server.url() + "/old"});
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "/new");
}

TEST(HttpClientTest, ConnectionRefusedNamesMethodAndUrl) {
  int port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  EXPECT_EQ(errorOf([&] {
              HttpClient(std::nullopt).send({"POST", url, {}, "{}"});
            }),
            "Post \"" + url + "\": Couldn't connect to server");
}

TEST(HttpClientTest, ResolvesNamesAndTriesTheirAddressesInTurn) {
  // "localhost" may resolve to ::1 first, where nobody listens; 127.0.0.1 answers.
  ASSERT_EQ(testing::localhostUnresolved(), "");
  FakeHttpServer server;
  server.on("GET", "/n", FakeHttpServer::reply(200, "found"));
  const std::string url = "http://localhost:" + std::to_string(server.port()) + "/n";
  EXPECT_EQ(HttpClient(std::chrono::seconds(10)).send({"GET", url}).body, "found");
}

TEST(HttpClientTest, TimeOutIsATransportFailure) {
  FakeHttpServer server;
  auto release = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto released = std::make_shared<bool>(false);
  server.on("GET", "/slow", [release, released](const RecordedRequest&) {
    std::unique_lock lock(release->first);
    release->second.wait_for(lock, std::chrono::seconds(30), [&] { return *released; });
    return FakeHttpServer::reply(200, "late");
  });
  std::string url = server.url() + "/slow";
  EXPECT_EQ(errorOf([&] {
              HttpClient(std::chrono::milliseconds(200)).send({"GET", url});
            }),
            "Get \"" + url + "\": Timeout was reached");
  {
    std::lock_guard lock(release->first);
    *released = true;
  }
  release->second.notify_all();
}

TEST(HttpClientTest, ACancelledClientEndsItsRequestsAtOnceAndSendsNoMore) {
  // A peer that takes the connection and never answers, and none at all (no time-out).
  int port = 0;
  const int silent = testing::listenOnLoopback(port, "silent peer");
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/poll";
  auto cancel = std::make_shared<CancellationToken>();
  HttpClient client(std::nullopt, Redirects::kFollow, cancel);
  // Cancels once the request has reached the peer: its connection waits in the backlog.
  std::thread canceller([cancel, silent] {
    pollfd pending{.fd = silent, .events = POLLIN, .revents = 0};
    ::poll(&pending, 1, 10000);
    cancel->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(errorOf([&] {
              client.send({"GET", url});
            }),
            "Get \"" + url + "\": Operation was cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Once cancelled, nothing more is sent.
  EXPECT_EQ(errorOf([&] {
              client.send({"POST", url});
            }),
            "Post \"" + url + "\": Operation was cancelled");
  ::close(silent);
}

TEST(HttpClientTest, HttpsTrustsTheCaFromSslCertFile) {
  FakeHttpServer server(testing::Tls::kOn);
  server.on("GET", "/secure", FakeHttpServer::reply(200, "trusted"));
  std::string url = server.url() + "/secure";
  {
    ScopedEnv ca("SSL_CERT_FILE", testing::testCertificates().caFile.string());
    HttpResponse response = HttpClient(std::chrono::seconds(10)).send({"GET", url});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "trusted");
  }
  {
    // The system store does not know the test CA.
    ScopedEnv ca("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
    std::string error = errorOf([&] { HttpClient(std::chrono::seconds(10)).send({"GET", url}); });
    EXPECT_EQ(error.rfind("Get \"" + url + "\": ", 0), 0u) << error;
    EXPECT_NE(error.find("SSL"), std::string::npos) << error;
  }
}

TEST(HttpClientTest, ReadsEveryWayOfFramingAResponse) {
  struct Case {
    std::string name;
    std::string method;
    Reply reply;
    int status;
    std::string body;
    std::vector<std::string> headerNames;
  };
  const std::vector<Case> cases = {
      {"chunked, with extension and trailer",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nWiki\r\n5\r\npedia\r\n"
        "0\r\nTrailer-Field: t\r\n\r\n"},
       200,
       "Wikipedia",
       {"Transfer-Encoding"}},
      {"until the peer closes",
       "GET",
       {"HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nto the end", true},
       200,
       "to the end",
       {"X-A"}},
      {"HTTP/1.0 without length", "GET", {"HTTP/1.0 200 OK\r\n\r\nold", true}, 200, "old", {}},
      {"interim responses skipped",
       "POST",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-B: 2\r\nContent-Length: 2\r\nX-A: 1\r\n\r\nok"},
       201,
       "ok",
       {"X-B", "Content-Length", "X-A"}},
      {"HEAD announces a length it does not send",
       "HEAD",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"},
       200,
       "",
       {"Content-Length"}},
      {"204 without body", "DELETE", {"HTTP/1.1 204 No Content\r\n\r\n"}, 204, "", {}},
      {"bare line feeds, folded header, no reason",
       "GET",
       {"HTTP/1.1 200\nX-Long: a\n  b\nContent-Length: 2\n\nhi"},
       200,
       "hi",
       {"X-Long", "Content-Length"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({c.reply});
    HttpResponse response = HttpClient(std::chrono::seconds(10)).send({c.method, server.url()});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    std::vector<std::string> names;
    for (const HttpHeader& h : response.headers) names.push_back(h.name);
    EXPECT_EQ(names, c.headerNames);
  }
  ScriptedHttpServer server({{"HTTP/1.1 200 OK\r\nX-Long: a\r\n\tb\r\nContent-Length: 0\r\n\r\n"}});
  EXPECT_EQ(HttpClient(std::nullopt).send({"GET", server.url()}).header("x-long"), "a b");
}

TEST(HttpClientTest, ABrokenResponseIsATransportFailure) {
  struct Case {
    std::string name;
    Reply reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {"", true}, "Server returned nothing (no headers, no data)"},
      {"not HTTP", {"SSH-2.0-OpenSSH\r\n\r\n", true}, "Weird server reply"},
      {"status not a number", {"HTTP/1.1 2x0 OK\r\n\r\n", true}, "Weird server reply"},
      {"status below 100", {"HTTP/1.1 099 Odd\r\n\r\n", true}, "Weird server reply"},
      {"head cut off",
       {"HTTP/1.1 200 OK\r\nContent-Le", true},
       "Failure when receiving data from the peer"},
      {"body shorter than announced",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true},
       "Transferred a partial file"},
      {"chunked body cut off",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
       "Transferred a partial file"},
      {"chunk size not hex",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", true},
       "Weird server reply"},
      {"lengths disagree",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", true},
       "Weird server reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({c.reply});
    const std::string url = server.url() + "/r";
    EXPECT_EQ(errorOf([&] {
                HttpClient(std::chrono::seconds(10)).send({"GET", url});
              }),
              "Get \"" + url + "\": " + c.reason);
    EXPECT_EQ(server.requests().size(), 1u);  // a fresh connection is not tried again
  }
}

TEST(HttpClientTest, KeepAliveConnectionsAreSharedAndReplacedOnlyWhenSafe) {
  const Reply ok{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  struct Case {
    std::string name;
    std::vector<Reply> script;
    std::string secondMethod;
    std::string secondOutcome;  // the body of the second response, or the error's reason
    int connections;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"kept alive", {ok, ok}, "POST", "ok", 1, 2},
      {"server says close",
       {{"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"}, ok},
       "POST",
       "ok",
       2,
       2},
      {"HTTP/1.0 without keep-alive",
       {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, ok},
       "POST",
       "ok",
       2,
       2},
      {"HTTP/1.0 with keep-alive",
       {{"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"}, ok},
       "POST",
       "ok",
       1,
       2},
      // The server may have acted on a POST it read: it is not sent twice.
      {"closed after reading a POST: not sent again",
       {ok, {"", true}, ok},
       "POST",
       "Server returned nothing (no headers, no data)",
       1,
       2},
      {"closed after reading a PATCH: not sent again",
       {ok, {"", true}, ok},
       "PATCH",
       "Server returned nothing (no headers, no data)",
       1,
       2},
      {"closed after reading a PUT: sent again on a new connection",
       {ok, {"", true}, ok},
       "PUT",
       "ok",
       2,
       3},
      {"closed after reading a GET: sent again on a new connection",
       {ok, {"", true}, ok},
       "GET",
       "ok",
       2,
       3},
      {"closed in the middle of the answer: not sent again",
       {ok, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nok", true}, ok},
       "GET",
       "Transferred a partial file",
       1,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server(c.script);
    const std::string url = server.url() + "/k";
    EXPECT_EQ(HttpClient(std::chrono::seconds(10)).send({"GET", url}).body, "ok");
    std::string second;
    try {
      std::optional<std::string> body;
      if (c.secondMethod != "GET") body = "x";
      second = HttpClient(std::chrono::seconds(10)).send({c.secondMethod, url, {}, body}).body;
    } catch (const Error& e) {
      second =
          std::string(e.what()).substr((methodTitle(c.secondMethod) + " \"" + url + "\": ").size());
    }
    EXPECT_EQ(second, c.secondOutcome);
    EXPECT_EQ(server.connections(), c.connections);
    EXPECT_EQ(server.requests().size(), c.requests);
  }
}

TEST(HttpClientTest, HeadersThatWouldBreakTheFramingAreRefusedBeforeSending) {
  struct Case {
    HttpHeader header;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"Authorization", "token secret\n"},
       "header \"Authorization\" has a value with CR, LF or NUL"},
      {{"Authorization", "token secret\r\nX-Injected: 1"},
       "header \"Authorization\" has a value with CR, LF or NUL"},
      {{"X-Token", std::string("sec\0ret", 7)},
       "header \"X-Token\" has a value with CR, LF or NUL"},
      {{"X-Bad Name", "v"}, "invalid header name \"X-Bad Name\""},
      {{"X-Bad\r\nName", "v"}, "invalid header name \"X-Bad\\r\\nName\""},
      {{"", "v"}, "invalid header name \"\""},
  };
  FakeHttpServer server;
  const std::string url = server.url() + "/h";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const std::string error = errorOf([&] {
      HttpClient(std::chrono::seconds(10)).send({"POST", url, {c.header}, "{}"});
    });
    EXPECT_EQ(error, "Post \"" + url + "\": " + c.reason);
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  }
  EXPECT_EQ(errorOf([&] {
              HttpClient(std::nullopt).send({"GE T", url});
            }),
            "Ge t \"" + url + "\": invalid request method \"GE T\"");
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTest, ResponsesAreBounded) {
  const std::string big(1025, 'b');
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  auto repeated = [](const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string outcome;  // the body, or the error's reason
  };
  const std::string tooLarge = "Exceeded the maximum allowed response size (1024 bytes)";
  const std::vector<Case> cases = {
      {"length at the cap",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n" + big.substr(1)},
       big.substr(1)},
      {"length above the cap, refused before the body arrives",
       {"HTTP/1.1 200 OK\r\nContent-Length: 1500000000\r\n\r\n"},
       tooLarge},
      {"chunks adding up to more",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'c') +
        "\r\n201\r\n" + std::string(513, 'c') + "\r\n0\r\n\r\n"},
       tooLarge},
      {"until the close", {"HTTP/1.1 200 OK\r\n\r\n" + big, true}, tooLarge},
      {"16 interim responses",
       {repeated(interim, 16) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "ok"},
      {"17 interim responses",
       {repeated(interim, 17) + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
       "Too many interim (1xx) responses"},
      {"endless trailer",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
            repeated("X-Trailer: " + std::string(1000, 't') + "\r\n", 1100),
        true},
       "Weird server reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server({c.reply});
    std::string outcome;
    try {
      outcome = HttpClient(std::chrono::seconds(10), Redirects::kFollow, 1024)
                    .send({"GET", server.url()})
                    .body;
    } catch (const Error& e) {
      outcome = std::string(e.what()).substr(("Get \"" + server.url() + "\": ").size());
    }
    EXPECT_EQ(outcome, c.outcome);
  }
  EXPECT_EQ(HttpClient::kDefaultMaxBodyBytes, size_t{64} << 20);
}

TEST(HttpClientTest, AnEarlyAnswerToALargeBodyIsHeardAndTheProcessSurvives) {
  // The peer answers after the head and closes without reading the rest: the client's writes
  // then fail (a signal would end the test process).
  ScriptedHttpServer server(
      {{"HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large", true, true}});
  HttpResponse response =
      HttpClient(std::chrono::seconds(10))
          .send({"POST", server.url() + "/big", {}, std::string(32 << 20, 'x')});
  EXPECT_EQ(response.status, 413);
  EXPECT_EQ(response.body, "too large");
}

TEST(HttpClientTest, RedirectsTurnPostIntoGetOnlyWhereCurlDoes) {
  struct Case {
    std::string method;
    int status;
    std::string landedMethod;
    bool bodyKept;
  };
  const std::vector<Case> cases = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false},   {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"HEAD", 303, "HEAD", false},  {"PUT", 301, "PUT", true},
      {"POST", 307, "POST", true}, {"PATCH", 308, "PATCH", true},
  };
  FakeHttpServer server;
  for (int status : {301, 302, 303, 307, 308}) {
    server.on("*", "/from/" + std::to_string(status),
              FakeHttpServer::reply(status, "moved",
                                    {{"Location", "../to?s=" + std::to_string(status)}}));
  }
  server.on("*", "/to", FakeHttpServer::reply(200, "landed"));
  HttpClient client(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status));
    HttpRequest request{c.method, server.url() + "/from/" + std::to_string(c.status)};
    if (c.method != "HEAD") {
      request.headers = {{"Content-Type", "application/json"}};
      request.body = "{}";
    }
    HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.method == "HEAD" ? "" : "landed");
    const RecordedRequest landed = server.requests().back();
    ASSERT_EQ(landed.path, "/to");
    EXPECT_EQ(landed.method, c.landedMethod);
    EXPECT_EQ(landed.target, "/to?s=" + std::to_string(c.status));
    EXPECT_EQ(landed.body, c.bodyKept ? "{}" : "");
    EXPECT_EQ(landed.header("Content-Type"), c.bodyKept ? "application/json" : "");
  }
}

TEST(HttpClientTest, FollowsAtMostTenRedirects) {
  FakeHttpServer server;
  // /hop?n=K redirects to /hop?n=K-1 until n=0 answers.
  server.on("GET", "/hop", [](const RecordedRequest& r) {
    int n = std::stoi(r.target.substr(r.target.find("n=") + 2));
    if (n == 0) return FakeHttpServer::reply(200, "arrived");
    return FakeHttpServer::reply(302, "", {{"Location", "/hop?n=" + std::to_string(n - 1)}});
  });
  HttpClient client(std::chrono::seconds(10));
  EXPECT_EQ(client.send({"GET", server.url() + "/hop?n=10"}).body, "arrived");
  const std::string url = server.url() + "/hop?n=11";
  EXPECT_EQ(errorOf([&] {
              client.send({"GET", url});
            }),
            "Get \"" + url + "\": Number of redirects hit maximum amount");
}

TEST(HttpClientTest, CredentialsStayWithTheHostTheyWereMeantFor) {
  FakeHttpServer origin, other;
  origin.on("GET", "/same", FakeHttpServer::reply(302, "", {{"Location", "/landing"}}));
  origin.on("GET", "/away",
            FakeHttpServer::reply(302, "", {{"Location", other.url() + "/landing"}}));
  const std::vector<HttpHeader> headers = {
      {"Authorization", "token secret"}, {"Cookie", "c=1"}, {"X-Trace", "t"}};
  HttpClient client(std::chrono::seconds(10));
  client.send({"GET", origin.url() + "/same", headers});
  client.send({"GET", origin.url() + "/away", headers});
  ASSERT_EQ(origin.requests("GET", "/landing").size(), 1u);
  ASSERT_EQ(other.requests("GET", "/landing").size(), 1u);
  RecordedRequest same = origin.requests("GET", "/landing")[0];
  RecordedRequest away = other.requests("GET", "/landing")[0];
  EXPECT_EQ(same.header("Authorization"), "token secret");
  EXPECT_EQ(same.header("Cookie"), "c=1");
  EXPECT_EQ(away.header("Authorization"), "");
  EXPECT_EQ(away.header("Cookie"), "");
  EXPECT_EQ(away.header("X-Trace"), "t");
}

TEST(HttpClientTest, RedirectsNeverCarryABodyToAnotherOriginNorLeaveHttps) {
  FakeHttpServer origin, other;
  ScopedEnv ca("SSL_CERT_FILE", testing::testCertificates().caFile.string());
  FakeHttpServer secure(testing::Tls::kOn);
  for (int status : {302, 307}) {
    const std::string code = std::to_string(status);
    origin.on("*", "/away/" + code,
              FakeHttpServer::reply(status, "moved", {{"Location", other.url() + "/landing"}}));
    origin.on("*", "/near/" + code,
              FakeHttpServer::reply(status, "moved", {{"Location", "/landing"}}));
  }
  origin.on("*", "/landing", FakeHttpServer::reply(200, "here"));
  other.on("*", "/landing", FakeHttpServer::reply(200, "elsewhere"));
  secure.on("GET", "/down",
            FakeHttpServer::reply(302, "", {{"Location", origin.url() + "/landing"}}));

  struct Case {
    std::string name;
    Redirects policy;
    HttpRequest request;
    int status;
    std::string body;
  };
  const std::string token = R"({"forgejo_token":"secret"})";
  const std::vector<Case> cases = {
      {"307 with a body to another origin is the response",
       Redirects::kFollow,
       {"POST", origin.url() + "/away/307", {}, token},
       307,
       "moved"},
      {"307 with a body within the origin is followed",
       Redirects::kFollow,
       {"POST", origin.url() + "/near/307", {}, token},
       200,
       "here"},
      {"302 of a GET to another origin is followed",
       Redirects::kFollow,
       {"GET", origin.url() + "/away/302"},
       200,
       "elsewhere"},
      {"same origin only: 302 to another origin is the response",
       Redirects::kSameOrigin,
       {"GET", origin.url() + "/away/302"},
       302,
       "moved"},
      {"same origin only: 307 within the origin is followed",
       Redirects::kSameOrigin,
       {"POST", origin.url() + "/near/307", {}, token},
       200,
       "here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse response = HttpClient(std::chrono::seconds(10), c.policy).send(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
  for (const RecordedRequest& r : other.requests()) EXPECT_EQ(r.body, "");

  const std::string url = secure.url() + "/down";
  EXPECT_EQ(errorOf([&] {
              HttpClient(std::chrono::seconds(10)).send({"GET", url});
            }),
            "Get \"" + url + "\": Refusing a redirect from https to http");
  EXPECT_TRUE(origin.requests("GET", "/landing").empty());  // the refused redirect went nowhere
}

TEST(HttpClientTest, ProxyVariablesDecideWhetherARequestGoesDirect) {
  FakeHttpServer server;
  server.on("GET", "/d", FakeHttpServer::reply(200, "direct"));
  const std::string dead = "http://127.0.0.1:" + std::to_string(testing::freePort());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::map<std::string, std::string> env;
    bool direct;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"http_proxy", dead}}, false},
      {{{"HTTP_PROXY", dead}}, true},
      {{{"https_proxy", dead}}, true},
      {{{"ALL_PROXY", dead}}, false},
      {{{"http_proxy", dead}, {"no_proxy", "127.0.0.1"}}, true},
      {{{"http_proxy", dead}, {"NO_PROXY", "localhost, 127.0.0.0/8"}}, true},
      {{{"http_proxy", dead}, {"no_proxy", "127.0.0.1:" + port}}, true},
      {{{"http_proxy", dead}, {"no_proxy", "127.0.0.1:1"}}, false},
  };
  const std::string url = server.url() + "/d";
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    ProxyVariables env(c.env);
    EXPECT_EQ(errorOf([&] {
                HttpClient(std::chrono::seconds(10)).send({"GET", url});
              }),
              c.direct ? "(no error)" : "Get \"" + url + "\": Couldn't connect to server");
  }
}

TEST(HttpClientTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
  ScriptedHttpServer proxy({{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nvia"}});
  ProxyVariables env(
      {{"http_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port())}});
  // The name is never resolved here: the proxy is asked for it.
  HttpResponse response =
      HttpClient(std::chrono::seconds(10)).send({"GET", "http://origin.invalid:8080/p?q=1"});
  EXPECT_EQ(response.body, "via");
  ASSERT_EQ(proxy.requests().size(), 1u);
  const std::string head = proxy.requests()[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET http://origin.invalid:8080/p?q=1 HTTP/1.1");
  EXPECT_NE(head.find("\r\nHost: origin.invalid:8080\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos)
      << head;
}

TEST(HttpClientTest, HttpsGoesThroughAConnectTunnelAndChecksTheCertificateHost) {
  FakeHttpServer server(testing::Tls::kOn);
  server.on("GET", "/secure", FakeHttpServer::reply(200, "tunnelled"));
  testing::ConnectTunnel tunnel(server.port());
  testing::ConnectTunnel refusing(testing::freePort());
  ScopedEnv ca("SSL_CERT_FILE", testing::testCertificates().caFile.string());
  HttpClient client(std::chrono::seconds(10));
  {
    ProxyVariables env({{"HTTPS_PROXY", tunnel.url()}});
    // Not kept alive: an idle tunnel would hold up the tunnel's end.
    EXPECT_EQ(client.send({"GET", "https://127.0.0.1/secure", {{"Connection", "close"}}}).body,
              "tunnelled");
    // The tunnel leads to the same server, whose certificate names 127.0.0.1 and localhost.
    const std::string url = "https://wrong.invalid/secure";
    EXPECT_EQ(errorOf([&] {
                client.send({"GET", url});
              }),
              "Get \"" + url + "\": SSL certificate problem: hostname mismatch");
    EXPECT_EQ(tunnel.targets(), (std::vector<std::string>{"127.0.0.1:443", "wrong.invalid:443"}));
  }
  {
    ProxyVariables env({{"https_proxy", refusing.url()}});
    const std::string url = "https://127.0.0.1:1/secure";
    EXPECT_EQ(errorOf([&] {
                client.send({"GET", url});
              }),
              "Get \"" + url + "\": CONNECT tunnel failed, response 502");
  }
}

TEST(HttpClientTest, AnUnreadableTrustStoreIsNamed) {
  FakeHttpServer server(testing::Tls::kOn);
  ScopedEnv file("SSL_CERT_FILE", "/nonexistent/ca.pem"), dir("SSL_CERT_DIR", "");
  const std::string url = server.url() + "/";
  std::string error = errorOf([&] { HttpClient(std::chrono::seconds(10)).send({"GET", url}); });
  EXPECT_EQ(error.rfind("Get \"" + url +
                            "\": error setting certificate verify locations: CAfile: "
                            "/nonexistent/ca.pem CApath: none",
                        0),
            0u)
      << error;
}

TEST(HttpClientTest, ManyThreadsSendAtOnce) {
  FakeHttpServer plain, secure(testing::Tls::kOn);
  for (FakeHttpServer* s : {&plain, &secure}) {
    s->on("POST", "/echo",
          [](const RecordedRequest& r) { return FakeHttpServer::reply(200, r.body); });
  }
  ScopedEnv ca("SSL_CERT_FILE", testing::testCertificates().caFile.string());
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      HttpClient client(std::chrono::seconds(30));
      for (int i = 0; i < 10; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        const std::string base = (i % 2 == 0 ? plain : secure).url();
        if (client.send({"POST", base + "/echo", {}, body}).body == body) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), 60);
}
}  // namespace
}  // namespace vorna::net
