#include "net/http_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/fake_http_server.h"
#include "support/test_tls.h"
#include "support/test_util.h"

namespace vorna::net {
namespace {

using testing::errorOf;
using testing::FakeHttpServer;
using testing::RecordedRequest;
using testing::ScopedEnv;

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

}  // namespace
}  // namespace vorna::net
