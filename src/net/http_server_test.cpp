#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/error.h"
#include "net/http_client.h"
#include "support/test_util.h"

namespace vorna::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A plain TCP connection for what a well-behaved client library will not send or read:
// chunked uploads, bodies without a length, responses read piece by piece.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawConnection() { close(); }
  void send(std::string_view bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `text` has arrived (true) or the peer closed / 10 s passed (false).
  bool readUntil(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (received_.find(text) == std::string::npos) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Reads until the peer closes; false when it stays open for 10 s.
  bool readToEnd() {
    auto deadline = std::chrono::steady_clock::now() + seconds(10);
    while (readSome(deadline)) {
    }
    return closedByPeer_;
  }
  const std::string& received() const { return received_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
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
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitOpen(milliseconds timeout = seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string base(const HttpServer& server) {
  return "http://127.0.0.1:" + std::to_string(server.port());
}

TEST(HttpServerTest, RoutesExactPathsAndShowsTheRequest) {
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
  EXPECT_EQ(seen->header("x-token"), "t");
  EXPECT_EQ(seen->header("REMOTE_ADDR"), "");  // the library's own pseudo-headers are hidden
  EXPECT_EQ(seen->body, "payload");
  EXPECT_EQ(seen->remoteAddress.rfind("127.0.0.1:", 0), 0u) << seen->remoteAddress;

  for (const std::string path : {"/slots/", "/", "/other"}) {
    SCOPED_TRACE(path);
    HttpResponse missing = client.send({"GET", base(server) + path});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST(HttpServerTest, EveryMethodReachesTheHandler) {
  auto methods = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  Router router;
  router.handle("/healthz", [methods, mu](const ServerRequest& r) {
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
  router.handle("/boom", [](const ServerRequest&) -> ServerResponse { throw Error("broken"); });
  HttpServer server(std::move(router), {});
  server.start();
  EXPECT_EQ(HttpClient(seconds(10)).send({"GET", base(server) + "/boom"}).status, 500);
}

ServerResponse eventStream(std::function<void(ResponseStream&)> body) {
  ServerResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.stream = std::move(body);
  return r;
}

TEST(HttpServerTest, StreamSendsEachPieceAtOnceAndEndsOnStop) {
  auto ended = std::make_shared<Latch>();
  Router router;
  router.handle("/thoughts", [ended](const ServerRequest&) {
    return eventStream([ended](ResponseStream& out) {
      out.write(": connected\n\n");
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
  std::optional<RawConnection> raw;
  {
    auto server = std::make_unique<HttpServer>(std::move(router), HttpServerOptions{});
    server->start();
    raw.emplace(server->port());
    raw->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(started->waitOpen());
    server->stop();  // returns although the stream is still running
    EXPECT_EQ(server->activeConnections(), 1u);
  }  // the server object is gone; the stream's thread still uses its state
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
      started->open();
      while (out.waitFor(seconds(30))) {
      }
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

TEST(HttpServerTest, BusyPortIsAnError) {
  HttpServer first(Router{}, {});
  int port = first.start();
  HttpServerOptions options;
  options.port = port;
  HttpServer second(Router{}, options);
  EXPECT_EQ(testing::errorOf([&] { second.start(); }),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
}

}  // namespace
}  // namespace vorna::net
