/*
 * Drives a real server over loopback sockets and checks what its clients get back, byte for byte
 * where that matters. A typical test fills a Router, moves it into an HttpServer, calls start() so
 * that a port exists, and then talks to that port through HttpClient for ordinary requests or
 * RawConnection for exact, partial or malformed bytes. Handlers run on the server's threads, so
 * what they share with the test is captured by value as a shared_ptr and guarded by a mutex, an
 * atomic or a Latch. Latches and bounded polling loops put the steps of both sides in order, so
 * that a failure shows up as a time-out and not as a hang.
 */
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/error.h"
#include "net/http_client.h"
#include "net/http_wire.h"
#include "support/test_tls.h"
#include "support/test_util.h"

namespace vorna::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A plain TCP connection for what a well-behaved client library will not send or read:
// chunked uploads, bodies without a length, responses read piece by piece.
class RawConnection {
 public:
  // receiveBuffer > 0: a small socket receive buffer, for a client that takes little.
  explicit RawConnection(int port, int receiveBuffer = 0) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    // Set before connect(), because TCP settles its window scaling in the handshake; a buffer
    // shrunk later would not reliably keep the advertised window small.
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(int));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor cannot use ASSERT_*, which returns a value from the function, so a failed
    // connect is only recorded here and the later calls on this object fail too. Success does not
    // mean that the server accepted: the kernel completes the handshake from the listen backlog.
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { close(); }
  void send(std::string_view bytes) {
    // The socket blocks, so one call takes all the bytes but may wait until the server reads some
    // of them. MSG_NOSIGNAL turns a write to a closed connection into a failed expectation;
    // SIGPIPE would end the whole test process.
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `text` has arrived (true) or the peer closed / 10 s passed (false).
  bool readUntil(std::string_view text) {
    // The deadline is fixed once, so bytes trickling in do not extend it. The search covers
    // everything received since the connection opened: text that an earlier reply already
    // contained matches at once, without waiting for a new one.
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (received_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Reads until at least `bytes` have arrived (true) or the peer closed / the time is up.
  bool readAtLeast(size_t bytes, milliseconds timeout) {
    // Counts from the opening of the connection, not from this call. To wait for two replies of n
    // bytes a test passes 2 * n, even if it has read part of them before.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.size() < bytes) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Reads until the peer closes; false when it stays open for `timeout`.
  bool readToEnd(milliseconds timeout = seconds(10)) {
    // readSome() returns false both when the time is up and when the stream ends, so the result
    // comes from closedByPeer_, which is set in the second case only.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return closedByPeer_;
  }
  const std::string& received() const { return received_; }
  int fd() const { return fd_; }
  // Resetting fd_ makes a second call harmless: the destructor runs after an explicit close(), and
  // by then the same number may belong to another socket of the process.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // One poll and at most one recv, appending whatever arrived. The remaining time is cut to whole
  // milliseconds, so 0.9 ms left becomes 0 and counts as expired; that also keeps a negative
  // value, which poll would take as "wait forever", away from it.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // An orderly end (0) and an error such as a reset (-1) both count as closed. A test that
      // must tell them apart has to call recv itself.
      closedByPeer_ = true;
      return false;
    }
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string received_;
  bool closedByPeer_ = false;
};

// A one-shot signal between a handler thread and the test.
class Latch {
 public:
  // The flag is never cleared, so a thread that starts waiting after open() returns at once and no
  // signal is lost, whichever side comes first.
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // The predicate covers spurious wake-ups as well as a latch opened before the wait. The result
  // is the state of the flag, false when the time ran out first.
  bool waitOpen(milliseconds timeout = seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Needs a started server, since the port is asked of the server and not of the options.
std::string base(const HttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

TEST(HttpServerTest, RoutesExactPathsAndShowsTheRequest) {
  // The handler fills this on a server thread. Reading it without a lock works because the test
  // looks only after send() has returned, and the reply cannot leave before the handler has
  // written the copy.
  auto seen = std::make_shared<ServerRequest>();
  Router router;
  router.handle("/slots", [seen](const ServerRequest& r) {
    *seen = r;
    ServerResponse res = ServerResponse::text(202, "ok");
    res.headers.push_back({"X-Reply", "yes"});
    return res;
  });
  HttpServer server(std::move(router), {});
  server.start();
  HttpClient client(seconds(10));

  // The query holds a repeated key and an escape. The target and rawQuery must keep it as sent,
  // while queryParams decodes x%20y to "x y" and keeps both values of "a" in their order.
  HttpResponse ok = client.send(
      {"PATCH", base(server) + "/slots?a=1&b=x%20y&a=2", {{"X-Token", "t"}}, "payload"});
  EXPECT_EQ(ok.status, 202);
  EXPECT_EQ(ok.body, "ok");
  EXPECT_EQ(ok.header("X-Reply"), "yes");
  EXPECT_EQ(seen->method, "PATCH");
  EXPECT_EQ(seen->path, "/slots");
  EXPECT_EQ(seen->target, "/slots?a=1&b=x%20y&a=2");
  EXPECT_EQ(seen->rawQuery, "a=1&b=x%20y&a=2");
  EXPECT_EQ(seen->queryParams, (std::vector<std::pair<std::string, std::string>>{
                                   {"a", "1"}, {"b", "x y"}, {"a", "2"}}));
  EXPECT_EQ(seen->queryParam("b"), "x y");
  // Sent as X-Token and looked up in lower case: header names compare without regard to case.
  EXPECT_EQ(seen->header("x-token"), "t");
  EXPECT_EQ(seen->header("REMOTE_ADDR"), "");  // the library's own pseudo-headers are hidden
  EXPECT_EQ(seen->body, "payload");
  // rfind with position 0 is a starts-with test. Only the prefix is fixed, because the kernel
  // picks the client's port.
  EXPECT_EQ(seen->remoteAddress.rfind("127.0.0.1:", 0), 0u) << seen->remoteAddress;

  // Routes match the whole path, so the trailing slash in "/slots/" is enough to miss the "/slots"
  // route.
  for (const std::string path : {"/slots/", "/", "/other"}) {
    SCOPED_TRACE(path);
    HttpResponse missing = client.send({"GET", base(server) + path});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(HttpServerTest, OnlyLoopbackPeersCountAsLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:5000", true},
      {"127.255.0.9:1", true},
      {"[::1]:80", true},
      {"[::ffff:127.0.0.2]:9", true},
      {"10.0.0.5:5000", false},
      {"128.0.0.1:1", false},
      {"[::ffff:10.0.0.1]:9", false},
      {"[fe80::1]:80", false},
      {"[::2]:80", false},
      {"", false},
      {"localhost:80", false},
      {"[::1:80", false},
  };
  for (const auto& [address, local] : cases) {
    ServerRequest request;
    request.remoteAddress = address;
    EXPECT_EQ(request.fromLoopback(), local) << address;
  }
}

TEST(HttpServerTest, EveryMethodReachesTheHandler) {
  auto methods = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Router router;
  router.handle("/healthz", [methods, mu](const ServerRequest& r) {
    // Handlers may run on different workers from one request to the next, hence the lock. The
    // order in the list is still fixed, because the client sends a request only after the reply to
    // the one before.
    std::lock_guard lock(*mu);
    methods->push_back(r.method);
    return ServerResponse::text(200, "body");
  });
  HttpServer server(std::move(router), {});
  server.start();
  HttpClient client(seconds(10));
  for (const std::string m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(m);
    HttpResponse r = client.send({m, base(server) + "/healthz"});
    EXPECT_EQ(r.status, 200);
    // The handler returns "body" for HEAD as well; leaving it out of the reply is the server's
    // work, not the handler's.
    EXPECT_EQ(r.body, m == "HEAD" ? "" : "body");
  }
  std::lock_guard lock(*mu);
  EXPECT_EQ(*methods,
            (std::vector<std::string>{"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}));
}

TEST(HttpServerTest, BodiesAboveTheCapAre413) {
  Router router;
  router.handle("/wakeup",
                [](const ServerRequest& r) { return ServerResponse::text(200, r.body); });
  HttpServerOptions options;
  // The cap is inclusive: 16 bytes pass and 17 are refused.
  options.maxBodyBytes = 16;
  HttpServer server(std::move(router), options);
  server.start();
  HttpClient client(seconds(10));

  HttpResponse atCap = client.send({"POST", base(server) + "/wakeup", {}, std::string(16, 'a')});
  EXPECT_EQ(atCap.status, 200);
  EXPECT_EQ(atCap.body, std::string(16, 'a'));

  HttpResponse over = client.send({"POST", base(server) + "/wakeup", {}, std::string(17, 'a')});
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "request body too large");

  // A chunked body has no length up front; the cap applies as it arrives.
  RawConnection raw(server.port());
  // Chunk sizes are hexadecimal, so each "a" announces 10 bytes. The first chunk stays within the
  // cap of 16 and the second brings the body to 20, so the refusal has to come from the running
  // total.
  raw.send(
      "POST /wakeup HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  ASSERT_TRUE(raw.readUntil("request body too large"));
  EXPECT_EQ(raw.received().rfind("HTTP/1.1 413 ", 0), 0u) << raw.received();
}

TEST(HttpServerTest, RequestWithoutLengthHasAnEmptyBodyAndConnectionsAreKeptAlive) {
  Router router;
  router.handle("/slot/free", [](const ServerRequest& r) {
    return ServerResponse::text(200, "[" + r.body + "]");
  });
  HttpServer server(std::move(router), {});
  server.start();
  RawConnection raw(server.port());
  // With neither Content-Length nor Transfer-Encoding a request body is empty. A server that
  // waited for bytes up to the end of the stream would never answer here, because the client keeps
  // its side open.
  raw.send("POST /slot/free HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(raw.readUntil("[]"));
  // The same connection carries a second request.
  raw.send(
      "POST /slot/free HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nab");
  EXPECT_TRUE(raw.readToEnd());
  EXPECT_NE(raw.received().find("[ab]"), std::string::npos) << raw.received();
  EXPECT_EQ(raw.received().find("400"), std::string::npos) << raw.received();
}

TEST(HttpServerTest, HandlerExceptionIs500) {
  Router router;
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void. The two throwing routes use unrelated types: a catch for Error alone would let
  // std::bad_alloc through.
  router.handle("/boom", [](const ServerRequest&) -> ServerResponse { throw Error("broken"); });
  router.handle("/oom", [](const ServerRequest&) -> ServerResponse { throw std::bad_alloc(); });
  router.handle("/ok", [](const ServerRequest&) { return ServerResponse::text(200, "ok\n"); });
  HttpServer server(std::move(router), {});
  server.start();
  EXPECT_EQ(HttpClient(seconds(10)).send({"GET", base(server) + "/boom"}).status, 500);
  // Out of memory in one request ends that request; serving goes on.
  EXPECT_EQ(HttpClient(seconds(10)).send({"GET", base(server) + "/oom"}).status, 500);
  EXPECT_EQ(HttpClient(seconds(10)).send({"GET", base(server) + "/ok"}).body, "ok\n");
}

// Setting `stream` turns the reply into a streamed one. The body runs after the handler has
// returned, so it must own what it uses; the callers capture shared_ptrs by value for that reason.
ServerResponse eventStream(std::function<void(ResponseStream&)> body) {
  ServerResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.stream = std::move(body);
  return r;
}

TEST(HttpServerTest, AfterSentRunsOnceTheReplyIsOut) {
  auto received = std::make_shared<Latch>();
  auto sawReply = std::make_shared<std::atomic<bool>>(false);
  auto ran = std::make_shared<Latch>();
  Router router;
  router.handle("/free", [=](const ServerRequest&) {
    ServerResponse reply = ServerResponse::text(200, "ok\n");
    // Had it run before the write, the client would wait for it in vain.
    reply.afterSent = [=] {
      *sawReply = received->waitOpen(seconds(10));
      // Opened after sawReply is stored, so the test, which loads sawReply only once this latch is
      // open, sees the value of this run.
      ran->open();
    };
    return reply;
  });
  HttpServer server(std::move(router), {});
  server.start();
  RawConnection raw(server.port());
  raw.send("GET /free HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(raw.readUntil("ok\n"));
  received->open();
  ASSERT_TRUE(ran->waitOpen(seconds(10)));
  EXPECT_TRUE(sawReply->load());
}

TEST(HttpServerTest, StreamSendsEachPieceAtOnceAndEndsOnStop) {
  auto ended = std::make_shared<Latch>();
  Router router;
  router.handle("/thoughts", [ended](const ServerRequest&) {
    return eventStream([ended](ResponseStream& out) {
      out.write(": connected\n\n");
      // waitFor() stays true while the stream may go on. The 30 s are longer than the 10 s the
      // test waits for `ended`, so the test passes only if stop() wakes the waiting stream;
      // noticing the shutdown when the wait runs out would be too late.
      while (out.waitFor(seconds(30))) {
      }
      EXPECT_TRUE(out.shuttingDown());
      ended->open();
    });
  });
  HttpServer server(std::move(router), {});
  server.start();
  RawConnection raw(server.port());
  raw.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  // The body is still in its waiting loop when this arrives, so the first piece cannot have been
  // held back until the end of the stream.
  ASSERT_TRUE(raw.readUntil(": connected\n\n"));
  EXPECT_NE(raw.received().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(raw.received().find("Transfer-Encoding: chunked"), std::string::npos);

  server.stop();
  EXPECT_TRUE(ended->waitOpen());
  EXPECT_TRUE(raw.readToEnd());
}

TEST(HttpServerTest, StopDoesNotWaitForOpenStreamsAndOutlivingThemIsSafe) {
  auto started = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  auto finished = std::make_shared<Latch>();
  Router router;
  router.handle("/stream", [=](const ServerRequest&) {
    return eventStream([=](ResponseStream& out) {
      out.write("data: 1\n\n");
      started->open();
      release->waitOpen(seconds(30));  // ignores the shutdown on purpose
      out.write("data: 2\n\n");
      if (out.shuttingDown()) finished->open();
    });
  });
  // Declared outside the block so that the client's connection outlives the server object and can
  // still receive the second piece.
  std::optional<RawConnection> raw;
  {
    auto server = std::make_unique<HttpServer>(std::move(router), HttpServerOptions{});
    server->start();
    raw.emplace(server->port());
    raw->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started->waitOpen());
    server->stop();  // returns although the stream is still running
    // The stream's connection still counts as open after stop(): it belongs to the stream's
    // thread, and that thread is held at the `release` latch.
    EXPECT_EQ(server->activeConnections(), 1u);
  }  // the server object is gone; the stream's thread still uses its state
  // From here the stream writes its second piece and then asks shuttingDown(), both with the
  // HttpServer destroyed. `finished` opens only if the shared state still answers that the server
  // was stopped.
  release->open();
  EXPECT_TRUE(finished->waitOpen());
  EXPECT_TRUE(raw->readUntil("data: 2\n\n"));
}

TEST(HttpServerTest, StreamSeesTheClientGo) {
  auto gone = std::make_shared<Latch>();
  auto started = std::make_shared<Latch>();
  Router router;
  router.handle("/thoughts", [=](const ServerRequest&) {
    return eventStream([=](ResponseStream& out) {
      out.write(": connected\n\n");
      // The client closes only after this, so the stream is past its first write and learns of the
      // close from waitFor(). The test waits 10 s and waitFor() up to 30 s, so the close has to
      // end the wait early.
      started->open();
      while (out.waitFor(seconds(30))) {
      }
      // Both conditions are needed: waitFor() also returns false on a shutdown, which must not
      // pass for a client that left.
      if (out.clientGone() && !out.shuttingDown()) gone->open();
    });
  });
  HttpServer server(std::move(router), {});
  server.start();
  RawConnection raw(server.port());
  raw.send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(started->waitOpen());
  raw.close();
  EXPECT_TRUE(gone->waitOpen());
}

TEST(HttpServerTest, AStopBeforeTheStartLeavesNothingToServe) {
  HttpServer server(Router{}, {});
  // The stop is remembered: a start() that follows binds no port and returns 0 instead of serving.
  server.stop();
  EXPECT_EQ(server.start(), 0);  // nothing bound
  server.wait();                 // returns at once
}

TEST(HttpServerTest, BusyPortIsAnError) {
  HttpServer first(Router{}, {});
  // The first server gets a free port and must stay alive, since it is what keeps the port taken.
  // The message is compared word for word, with address and port, so a change to its wording fails
  // here.
  int port = first.start();
  HttpServerOptions options;
  options.port = port;
  HttpServer second(Router{}, options);
  EXPECT_EQ(testing::errorOf([&] { second.start(); }),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

// Answers "[<method> <path> <body>]" and counts the requests it saw.
Router echoRouter(std::shared_ptr<std::atomic<int>> calls) {
  Router router;
  // The fallback answers paths without a route of their own, so here each well-formed request
  // reaches it. With an empty body the space before the bracket stays, as in "[GET /a ]". The
  // counter lets a test prove that a refused request never got to a handler.
  router.fallback([calls](const ServerRequest& r) {
    calls->fetch_add(1);
    return ServerResponse::text(200, "[" + r.method + " " + r.path + " " + r.body + "]");
  });
  return router;
}

TEST(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  RawConnection raw(server.port());
  // Four requests in one write, each framed differently. The chunks "ch" (2 bytes) and "unked!" (6
  // bytes, with an extension to ignore) join to "chunked!", the trailer must not leak into the
  // next request, and the empty line before GET /d has to be skipped.
  raw.send(
      "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "PUT /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nch\r\n6;ext=1\r\nunked!\r\n0\r\nTrailer: t\r\n\r\n"
      "\r\nGET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(raw.readToEnd());
  const std::string& got = raw.received();
  size_t a = got.find("[GET /a ]"), b = got.find("[POST /b xyz]"),
         c = got.find("[PUT /c chunked!]"), d = got.find("[GET /d ]");
  // A reply that is missing gives npos, the largest size_t, which is not below anything. The chain
  // of comparisons therefore fails if a, b or c is missing, and only d needs its own check.
  EXPECT_TRUE(a < b && b < c && c < d && d != std::string::npos) << got;
  EXPECT_EQ(calls->load(), 4);
}

// More requests than one turn of a worker serves, and a body larger than one turn reads: the
// connection yields and goes on where it stopped, losing and reordering nothing.
TEST(HttpServerTest, ALongPipelineIsServedWholeAndInOrderAcrossTurns) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  constexpr int kRequests = 300;
  const std::string large(200 * 1024, 'L');
  std::string requests, expected;
  for (int i = 0; i < kRequests; ++i) {
    std::string path = "/r" + std::to_string(i);
    std::string body = i == kRequests / 2 ? large : "b" + std::to_string(i);
    // The three framings take turns, so a mistake about where one request ends spoils the request
    // after it. For i = 1 the request is a POST with body "b1", and the expected piece is "[POST
    // /r1 b1]".
    switch (i % 3) {
      case 0:
        requests += "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        body.clear();
        break;
      case 1:
        requests += "POST " + path +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
        break;
      default:
        requests += "PUT " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    wire::chunkPrefix(body.size()) + body + "\r\n0\r\n\r\n";
        break;
    }
    expected += std::string("[") +
                (i % 3 == 0   ? "GET"
                 : i % 3 == 1 ? "POST"
                              : "PUT") +
                " " + path + " " + body + "]";
  }
  requests += "GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  expected += "[GET /last ]";

  RawConnection raw(server.port());
  // Sending runs beside the reading, because send() can block once the socket buffers are full,
  // and the server reads nothing more while a reply of its own is pending. A client that sent
  // everything before reading could leave both sides waiting for each other.
  std::thread sender([&] { raw.send(requests); });
  // Kept in a variable and asserted after the join: ASSERT_TRUE returns from the test, and
  // destroying a thread that is still joinable would terminate the process.
  const bool ended = raw.readToEnd();
  if (!ended) ::shutdown(raw.fd(), SHUT_RDWR);  // frees a sender the server no longer reads
  sender.join();
  ASSERT_TRUE(ended);
  std::string bodies;
  std::string_view got = raw.received();
  // Takes one reply per round off the front: head up to the empty line, then exactly
  // Content-Length bytes of body. Cutting by length means that a body is never searched for the
  // end of a head, and whatever is left over makes the check for an empty rest fail.
  for (size_t at = got.find("\r\n\r\n"); at != std::string_view::npos; at = got.find("\r\n\r\n")) {
    size_t length = got.find("Content-Length: ");
    ASSERT_NE(length, std::string_view::npos);
    // 16 is the length of "Content-Length: ". The substring runs to the end of the head, but stoul
    // stops at the first character that is no digit, so headers after this one do no harm.
    size_t size = std::stoul(std::string(got.substr(length + 16, at - length - 16)));
    bodies += got.substr(at + 4, size);
    got.remove_prefix(at + 4 + size);
  }
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(bodies, expected);
  EXPECT_EQ(calls->load(), kRequests + 1);
}

TEST(HttpServerTest, MalformedRequestsAreRefusedAndTheConnectionCloses) {
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  };
  const std::string big(70 * 1024, 'a');
  // Some rows pin the order of the checks as well. The ones expecting 501, 505, 417 and 431 send
  // no Host header, so their own status must win over the 400 that a missing Host gets. "endless
  // head" never sends the empty line that ends a head, so the server has to refuse it by size,
  // without waiting for the rest.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 "},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 "},
      {"version", "GET / HTTP/2.0\r\n\r\n", "HTTP/1.1 505 "},
      {"expectation", "GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", "HTTP/1.1 417 "},
      {"huge header", "GET / HTTP/1.1\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
      {"endless head", "GET / HTTP/1.1\r\nX-Big: " + big, "HTTP/1.1 431 "},
      {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 "},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 "},
      {"bare CR in a chunk extension",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;a\rb\r\nx\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"malformed trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nbad\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port());
    raw.send(c.request);
    EXPECT_TRUE(raw.readToEnd());
    EXPECT_EQ(raw.received().rfind(c.statusLine, 0), 0u) << raw.received().substr(0, 200);
    EXPECT_NE(raw.received().find("Connection: close\r\n"), std::string::npos);
  }
  // A request counts as malformed up to its last byte: the one with the bad trailer has a complete
  // body, yet it must not reach the handler before the trailer was checked.
  EXPECT_EQ(calls->load(), 0);
}

TEST(HttpServerTest, TheBodyCapIsCheckedBeforeTheBodyAndContinueIsSentBelowIt) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServerOptions options;
  options.maxBodyBytes = 16;
  options.bodyTooLargeText = "too large\n";
  HttpServer server(echoRouter(calls), options);
  server.start();

  RawConnection over(server.port());
  // Announces a million bytes and sends none, so the refusal can only come from the Content-Length
  // header.
  over.send("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  EXPECT_TRUE(over.readToEnd());
  EXPECT_EQ(over.received().rfind("HTTP/1.1 413 ", 0), 0u) << over.received();
  EXPECT_TRUE(over.received().ends_with("\r\n\r\ntoo large\n")) << over.received();

  RawConnection under(server.port());
  under.send("POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until the interim reply is in, as a client using Expect does. If the
  // server waited for the body first, neither side would move.
  ASSERT_TRUE(under.readUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  under.send("hello");
  EXPECT_TRUE(under.readUntil("[POST /w hello]"));
  EXPECT_EQ(calls->load(), 1);
}

TEST(HttpServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  RawConnection once(server.port());
  once.send("GET /once HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(once.readToEnd());
  EXPECT_NE(once.received().find("[GET /once ]"), std::string::npos) << once.received();

  RawConnection kept(server.port());
  kept.send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(kept.readUntil("[GET /1 ]"));
  // HTTP/1.0 closes by default, so the reply has to state that the connection stays open.
  EXPECT_NE(kept.received().find("Connection: keep-alive\r\n"), std::string::npos);
  // Without the header this time, on the same connection: keeping alive is decided anew for each
  // request.
  kept.send("GET /2 HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(kept.readToEnd());
  EXPECT_NE(kept.received().find("[GET /2 ]"), std::string::npos) << kept.received();
}

TEST(HttpServerTest, IdleAndStalledConnectionsAreClosedAfterTheTimeout) {
  struct Case {
    std::string name;
    std::string sent;
    int answered;
  };
  const Case cases[] = {
      {"nothing sent", "", 0},
      {"half a head", "GET / HTTP/1.1\r\nHost:", 0},
      {"half a body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0},
      {"idle after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 1},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServerOptions options;
  options.idleTimeout = milliseconds(200);
  HttpServer server(echoRouter(calls), options);
  server.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls->store(0);
    RawConnection raw(server.port());
    if (!c.sent.empty()) raw.send(c.sent);
    EXPECT_TRUE(raw.readToEnd());
    EXPECT_EQ(calls->load(), c.answered);
  }

  // A head trickling in byte by byte is cut off all the same.
  calls->store(0);
  RawConnection slow(server.port());
  slow.send("GET / HTTP/1.1\r\n");
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    // Each round sends one byte and then waits 20 ms, far below the time-out of 200 ms. A limit
    // that started over with every byte would never strike; here the 500 rounds, about 10 s, end
    // early once the send fails or the server closes.
    ssize_t n = ::send(slow.fd(), "X", 1, MSG_NOSIGNAL);
    closed = n < 0 || slow.readToEnd(milliseconds(20));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(calls->load(), 0);
}

TEST(HttpServerTest, HandlersThatBlockDoNotHoldUpOtherRequests) {
  // More of them than the 256 workers the pool once stopped at; a few do not say that they
  // wait, and are stood in for all the same once they have been busy for long.
  const int blocked = 300;
  const int unmarked = 3;
  auto entered = std::make_shared<std::atomic<int>>(0);
  auto allIn = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  Router router;
  router.handle("/slow", [=](const ServerRequest& r) {
    // fetch_add returns the old value, so exactly one handler, the 300th, sees 299 + 1 and opens
    // the latch. The handlers stay inside until `release`, so this happens only if all of them get
    // a thread at the same time.
    if (entered->fetch_add(1) + 1 == blocked) allIn->open();
    if (r.queryParam("say") == "no") {
      release->waitOpen(seconds(30));
    } else {
      // The mark lasts as long as this object. It ends with the block, before the reply is built,
      // so the worker counts as able to run again once it has work to do.
      const BlockingRegion waiting;
      release->waitOpen(seconds(30));
    }
    return ServerResponse::text(200, "slow");
  });
  router.handle("/fast", [](const ServerRequest&) { return ServerResponse::text(200, "fast"); });
  HttpServer server(std::move(router), {});
  server.start();

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < blocked; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server.port()));
    slow.back()->send(i < unmarked ? "GET /slow?say=no HTTP/1.1\r\nHost: x\r\n\r\n"
                                   : "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Every slow request runs at once: more of them than the workers the server started with.
  ASSERT_TRUE(allIn->waitOpen(seconds(30)));
  // Sent while all 300 are still held: a new request has to find a free worker although those
  // before it have not finished.
  EXPECT_EQ(HttpClient(seconds(10)).send({"GET", base(server) + "/fast"}).body, "fast");
  release->open();
  for (auto& raw : slow) EXPECT_TRUE(raw->readUntil("slow"));
}

// Threads of this process asleep in poll(2) (not epoll): the server's accepting thread, and
// any thread waiting for a socket to take or give bytes.
size_t threadsInPoll() {
  // Reads from /proc the kernel function each thread sleeps in; several names are tried because
  // kernels differ. Idle workers sleep in epoll under another name and are not counted. The count
  // covers the whole process, and a thread that ends during the walk leaves an unreadable file,
  // hence an empty name and no count.
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream wchan(entry.path() / "wchan");
    std::string where;
    wchan >> where;
    if (where.starts_with("poll_schedule_timeout") || where.starts_with("do_sys_poll") ||
        where.starts_with("do_poll")) {
      ++n;
    }
  }
  return n;
}

// The threads in poll(2) once the count settles at `want` (a thread may be awake a moment).
size_t threadsInPollSettling(size_t want) {
  // Looks up to 500 times, 10 ms apart, so for about 5 s, and returns the last count even if it
  // never matched. The caller has to compare it.
  size_t n = threadsInPoll();
  for (int i = 0; i < 500 && n != want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    n = threadsInPoll();
  }
  return n;
}

TEST(HttpServerTest, ClientsThatDoNotReadHoldNoWorker) {
  constexpr int kClients = 24;
  // Far more than the socket buffers hold for a client with a small window.
  const auto big = std::make_shared<const std::string>(size_t{2} << 20, 'b');
  auto served = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.handle("/big", [big, served](const ServerRequest&) {
    served->fetch_add(1);
    return ServerResponse::text(200, *big);
  });
  router.handle("/fast", [](const ServerRequest&) { return ServerResponse::text(200, "fast"); });
  HttpServerOptions options;
  options.idleTimeout = std::nullopt;  // as the services run: nothing gives up on the clients
  HttpServer server(std::move(router), options);
  server.start();
  HttpClient client(seconds(10));
  EXPECT_EQ(client.send({"GET", base(server) + "/fast"}).body, "fast");
  // Idle, the server has one thread in poll: the accepting thread.
  if (threadsInPollSettling(1) == 0)
    GTEST_SKIP() << "this kernel does not show where threads sleep";

  // Each asks for two large replies at once and reads nothing.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  for (int i = 0; i < kClients; ++i) {
    stalled.push_back(std::make_unique<RawConnection>(server.port(), 4096));
    stalled.back()->send(
        "GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Waits up to 10 s for one served request per client. The count may go beyond kClients, since a
  // connection whose first reply fits into the buffers serves its second request too; that is why
  // the check below is "at least".
  for (int i = 0; i < 1000 && served->load() < kClients; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_GE(served->load(), kClients);
  EXPECT_EQ(client.send({"GET", base(server) + "/fast"}).body, "fast");
  // No thread waits for them to read: only the accepting thread sleeps in poll. (How many
  // second requests were served depends on the kernel: on loopback a send buffer may take a
  // whole first reply, and the connection then serves the next one.)
  EXPECT_EQ(threadsInPollSettling(1), 1u);

  // A client that starts reading gets both replies whole.
  std::string reply;
  // Builds the exact bytes the server should send. Comparing the stream with two copies shows that
  // a reply resumed after a stall lost, repeated and mixed up nothing.
  wire::appendResponseHead(reply, 200, ServerResponse::text(200, "").headers,
                           {wire::BodyFraming::Kind::kLength, big->size()},
                           wire::ConnectionHeader::kNone);
  reply += *big;
  RawConnection& first = *stalled.front();
  ASSERT_TRUE(first.readAtLeast(2 * reply.size(), seconds(60)));
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of over 4 MiB each.
  EXPECT_TRUE(first.received() == reply + reply);
}

TEST(HttpServerTest, AConnectionServesNoFurtherRequestWhileItsReplyIsPending) {
  // More than any loopback send buffer (4 MiB at most) and a 4 KiB window take.
  const auto big = std::make_shared<const std::string>(size_t{16} << 20, 'b');
  auto counted = std::make_shared<std::atomic<int>>(0);
  auto bigServed = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.handle("/big", [big, bigServed](const ServerRequest&) {
    bigServed->fetch_add(1);
    return ServerResponse::text(200, *big);
  });
  router.handle("/count", [counted](const ServerRequest&) {
    counted->fetch_add(1);
    return ServerResponse::text(200, "counted");
  });
  HttpServer server(std::move(router), {});
  server.start();
  RawConnection raw(server.port(), 4096);
  // Both requests are in the server's hands from the start, so only the unfinished first reply can
  // be what holds back the second.
  raw.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\nGET /count HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && bigServed->load() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(bigServed->load(), 1);
  // With half of the reply read, the rest (more than the socket buffers hold) is still pending.
  ASSERT_TRUE(raw.readAtLeast(big->size() / 2, seconds(120)));
  // About 8 of the 16 MiB are read, so about 8 MiB are still to come. The socket buffers hold
  // little more than 4 MiB of that, so the server itself must still keep a part, and the second
  // handler may not have run.
  EXPECT_EQ(counted->load(), 0) << "a request was served while the reply before it was pending";
  // Through a 4 KiB window the large reply takes a while under the sanitizers.
  ASSERT_TRUE(raw.readAtLeast(big->size(), seconds(120)));
  ASSERT_TRUE(raw.readUntil("counted"));
  EXPECT_EQ(counted->load(), 1);
  EXPECT_GT(raw.received().size(), big->size());
}

TEST(HttpServerTest, StreamsBeyondTheCapAre503) {
  Router router;
  router.handle("/thoughts", [](const ServerRequest&) {
    return eventStream([](ResponseStream& out) {
      out.write(": connected\n\n");
      while (out.waitFor(seconds(30))) {
      }
    });
  });
  HttpServerOptions options;
  options.maxStreams = 2;
  HttpServer server(std::move(router), options);
  server.start();
  auto open = [&] {
    auto raw = std::make_unique<RawConnection>(server.port());
    raw->send("GET /thoughts HTTP/1.1\r\nHost: x\r\n\r\n");
    return raw;
  };
  auto first = open(), second = open();
  // Both streams must be running before the third asks. Otherwise the third could take one of the
  // two places, and a different connection would get the 503.
  ASSERT_TRUE(first->readUntil(": connected"));
  ASSERT_TRUE(second->readUntil(": connected"));
  auto third = open();
  EXPECT_TRUE(third->readUntil("too many streams\n"));
  EXPECT_EQ(third->received().rfind("HTTP/1.1 503 ", 0), 0u) << third->received();
  // A stream that ends makes room.
  first->close();
  bool admitted = false;
  // The place is free only once the first stream's thread has noticed the close and ended, so the
  // test asks again for up to 100 rounds with 50 ms between them. Each refused connection is
  // dropped at the end of its round.
  for (int i = 0; i < 100 && !admitted; ++i) {
    auto next = open();
    ASSERT_TRUE(next->readUntil("\r\n\r\n"));
    admitted = next->received().starts_with("HTTP/1.1 200 ");
    if (!admitted) std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(admitted);
}

TEST(HttpServerTest, StartRaisesTheOpenFileLimitAndRunningOutPausesAccepting) {
  // The limit belongs to the whole process, so it is put back once the waiting connection can be
  // accepted; other tests in the same run need their descriptors.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 256) GTEST_SKIP() << "hard limit on open files too low to test";
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);

  // Use up every descriptor, then connect: the connection waits in the backlog, and the
  // listening socket stays readable.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // Lowered again after start() raised it, so that the loop below fills the table with at most 256
  // descriptors whatever the hard limit is.
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // dup() takes the lowest free number until none is left under the limit, then fails and ends the
  // loop.
  for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Succeeds although the server cannot accept: the kernel finishes the handshake and keeps the
  // connection, and the request sent after it, in the backlog.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /after HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));

  // The accepting thread does not spin on the descriptor it cannot take.
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(milliseconds(500));
  getrusage(RUSAGE_SELF, &after);
  const auto cpu = [](const rusage& r) {
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  const auto wall = std::chrono::steady_clock::now() - start;
  // The CPU time is that of all threads in the process. Over 500 ms of wall time the bound is
  // about 125 ms, while a thread retrying accept without a pause would use close to the full 500
  // ms.
  EXPECT_LT(cpu(after) - cpu(before), wall / 4);

  // Descriptors free again: the waiting connection is served.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[4096];
  ssize_t n = recv(client, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<size_t>(n)).find("[GET /after ]"), std::string::npos);
  ::close(client);
}

TEST(HttpServerTest, ClosingWithUnreadBytesIsAStagedCloseNotAReset) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  // Closing a TCP socket with unread input makes the kernel send a reset, which can destroy a
  // reply the client has not read yet. These 256 KiB behind the request make sure there is such
  // input, so the server has to half-close and drain it first.
  const std::string rest = std::string(256 * 1024, 'z');
  const Case cases[] = {
      {"client asked to close and sent more",
       "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + rest, "[GET /a ]"},
      {"HTTP/1.0 with a transfer coding",
       "POST /b HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhi\r\n0\r\n\r\nGET /never HTTP/1.1\r\nHost: x\r\n\r\n" +
           rest,
       "[POST /b hi]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw(server.port());
    raw.send(c.request);
    // Stops right at the answer and leaves the end of the stream unread, so that the recv below
    // can see how it ended. readToEnd() would take a reset for a normal close.
    ASSERT_TRUE(raw.readUntil(c.answer)) << raw.received();
    EXPECT_NE(raw.received().find("Connection: close\r\n"), std::string::npos);
    // The server's end of the stream arrives as a FIN, not as a reset.
    pollfd p{raw.fd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char byte;
    errno = 0;
    // 0 is an orderly end; after a reset recv returns -1. errno is cleared before the call so that
    // the message does not show an older error.
    EXPECT_EQ(recv(raw.fd(), &byte, 1, 0), 0) << strerror(errno);
  }
  EXPECT_EQ(calls->load(), 2);  // the request after the HTTP/1.0 one was never served
}

TEST(HttpServerTest, AbsoluteFormTargetsReachTheirPath) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServer server(echoRouter(calls), {});
  server.start();
  RawConnection raw(server.port());
  // The target carries a scheme and host, as a request to a proxy does. The handler must still see
  // the bare path, without host and query.
  raw.send("GET http://127.0.0.1/slots?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(raw.readUntil("[GET /slots ]"));
}

TEST(HttpServerTest, StopClosesIdleConnectionsAndFinishesRequestsInFlight) {
  auto started = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  Router router;
  router.handle("/idle", [](const ServerRequest&) { return ServerResponse::text(200, "idle"); });
  router.handle("/busy", [=](const ServerRequest&) {
    started->open();
    release->waitOpen(seconds(30));
    return ServerResponse::text(200, "finished");
  });
  HttpServer server(std::move(router), {});
  server.start();
  RawConnection idle(server.port());
  idle.send("GET /idle HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.readUntil("idle"));
  RawConnection busy(server.port());
  busy.send("GET /busy HTTP/1.1\r\nHost: x\r\n\r\n");
  // The stop must come while this request is in its handler; without the wait it could arrive
  // before the request was even read.
  ASSERT_TRUE(started->waitOpen());

  server.stop();
  EXPECT_TRUE(idle.readToEnd());
  // A service waits for the request in flight, and its work after the reply, before it stops
  // what the handlers use.
  EXPECT_FALSE(server.waitForRequests(milliseconds(100)));
  release->open();
  EXPECT_TRUE(server.waitForRequests(seconds(10)));
  EXPECT_TRUE(busy.readToEnd());
  EXPECT_NE(busy.received().find("Connection: close\r\n"), std::string::npos) << busy.received();
  // The request was in flight when the server stopped, so it still gets its whole reply, but the
  // head announces the close although the client never asked for one.
  EXPECT_TRUE(busy.received().ends_with("finished")) << busy.received();
}

TEST(HttpServerTest, TlsCarriesLargeBodiesBothWaysOnOneConnection) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  HttpServerOptions options;
  options.tls = TlsFiles{testing::testCertificates().serverCertificate,
                         testing::testCertificates().serverKey};
  HttpServer server(echoRouter(calls), options);
  server.start();
  // Set before the client is created, so that its TLS library finds the test authority and accepts
  // the server's certificate.
  testing::ScopedEnv ca("SSL_CERT_FILE", testing::testCertificates().caFile.string());
  HttpClient client(seconds(10));
  // A TLS record carries at most 16 KiB, so 300 KiB need at least 19 records each way. The body
  // can only arrive whole if reading and writing go on across records.
  std::string body(300 * 1024, 'b');
  for (int i = 0; i < 2; ++i) {
    HttpResponse r = client.send(
        {"POST", "https://127.0.0.1:" + std::to_string(server.port()) + "/big", {}, body});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "[POST /big " + body + "]");
  }
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(server.activeConnections(), 1u);  // the client kept its connection
}

}  // namespace
}  // namespace vorna::net
