#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http_header.h"

namespace vorna::net {

namespace detail {
struct ServerState;
}  // namespace detail

// One request as a handler sees it.
struct ServerRequest {
  std::string method;
  std::string path;      // decoded, without the query
  std::string target;    // as sent: path and query, undecoded
  std::string rawQuery;  // the text after "?", undecoded; "" when none
  std::vector<std::pair<std::string, std::string>> queryParams;  // decoded, in order
  std::vector<HttpHeader> headers;  // sorted by name; headers with an empty value are dropped
  std::string body;
  std::string remoteAddress;  // "ip:port"

  std::string header(std::string_view name) const;      // case-insensitive; "" when absent
  std::string queryParam(std::string_view name) const;  // first value; "" when absent
  // Whether the peer's address is a loopback one (127.0.0.0/8, ::1, or 127.x mapped into
  // IPv6): the caller runs on this machine.
  bool fromLoopback() const;
};

// The writing side of a streamed response (server-sent events). Every piece is sent at once.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends one piece; false when it could not be sent (the client is gone).
  virtual bool write(std::string_view piece) = 0;
  virtual bool clientGone() = 0;
  virtual bool shuttingDown() = 0;
  // Waits up to `duration`; returns false early when the client goes away or the server
  // shuts down, true when the whole time passed.
  virtual bool waitFor(std::chrono::milliseconds duration) = 0;
};

struct ServerResponse {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // When set, the body is streamed (chunked): the headers go out first, then the callback
  // writes pieces until it returns. It must return soon after shuttingDown() or clientGone().
  std::function<void(ResponseStream&)> stream;
  // When set, called on the serving thread once a reply that is not streamed has been written
  // (or could not be), for work that must not come before the client has its answer.
  std::function<void()> afterSent;

  // A plain-text reply, "text/plain; charset=utf-8".
  static ServerResponse text(int status, std::string body);
};

using Handler = std::function<ServerResponse(const ServerRequest&)>;

// Exact-path routing: one handler per path, called for every method (handlers answer 405
// themselves). Any other path gets 404 "404 page not found\n", unless a fallback is set.
class Router {
 public:
  Router& handle(std::string path, Handler handler);
  // Answers every path without a handler of its own (for stand-ins and fake servers).
  Router& fallback(Handler handler);

  ServerResponse serve(const ServerRequest& request) const;

 private:
  std::map<std::string, Handler, std::less<>> routes_;
  Handler fallback_;
};

struct TlsFiles {
  std::filesystem::path certificate;  // PEM, may hold the chain
  std::filesystem::path privateKey;   // PEM
};

struct HttpServerOptions {
  std::string host = "127.0.0.1";  // "0.0.0.0" for every interface
  int port = 0;                    // 0: any free port (see HttpServer::port)
  // Request bodies above this size are answered 413 with bodyTooLargeText (text/plain).
  std::optional<size_t> maxBodyBytes;
  std::string bodyTooLargeText = "request body too large";
  std::optional<TlsFiles> tls;
  // A keep-alive connection without a request for this long is closed, and so is one whose
  // request has not fully arrived this long after its first byte, or whose client does not
  // take a reply for this long. Streams have no time-out. nullopt: no time-outs at all.
  std::optional<std::chrono::milliseconds> idleTimeout = std::chrono::seconds(60);
  // Streamed replies running at once; beyond it a stream is answered 503 "too many streams".
  int maxStreams = 64;
};

// HTTP/1.1 server (keep-alive, pipelining, chunked request bodies). A pool of worker threads,
// one per CPU the process may use (at least two), serves the connections; a handler that
// waits on something outside (a peer, a lock, a child) marks the wait with a BlockingRegion
// and the pool stands in another worker meanwhile, so no request waits for another's wait. No
// worker ever waits for a client: what a client does not
// take of a reply waits on its connection, which reads no further request until it is out.
// A streamed response gets a thread of its own (at most maxStreams at once) and has no
// write time-out (streams may stay open indefinitely). Out of file descriptors, accepting
// pauses briefly; start() raises the soft limit on open files to the hard one. start() serves in
// the background; stop() stops accepting at once, closes idle connections and returns without
// waiting for requests still running, which end on their own (streams see shuttingDown()). The
// handlers and everything the server needs stay alive until the last of those requests has
// finished, even after the HttpServer is destroyed; whatever a handler captures by reference must
// outlive them too.
class HttpServer {
 public:
  HttpServer(Router router, HttpServerOptions options);
  ~HttpServer();  // stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts serving in the background; returns the bound port. Throws vorna::Error
  // ("listen tcp 127.0.0.1:80: bind: permission denied") when it cannot listen.
  int start();
  int port() const { return port_; }

  // Stops accepting connections at once; does not wait for requests in flight. Any thread
  // may call it at any time, also while start() runs; after a stop() that came first,
  // start() serves nothing and wait() returns.
  void stop();

  // Blocks until serving ends: returns after stop(), throws vorna::Error when accepting
  // failed for another reason.
  void wait();

  // After stop(): waits up to `bound` until every request in flight has ended (handlers, the
  // work they left for after their reply, streams); true when all did. A service calls it
  // before it stops what its handlers use.
  bool waitForRequests(std::chrono::milliseconds bound);

  // Number of connections currently being served (idle keep-alive connections included).
  size_t activeConnections() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
  HttpServerOptions options_;
  int port_ = 0;
  std::thread listenThread_;
};

// Raises the soft limit on open files (RLIMIT_NOFILE) to the hard limit: a service holds a
// descriptor for every client. Idempotent; failures are ignored.
void raiseOpenFileLimit();

}  // namespace vorna::net
