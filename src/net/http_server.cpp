#include "net/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/text.h"
#include "net/http_server_state.h"
#include "sys/cpus.h"
#include "sys/files.h"
#include "sys/out_of_memory.h"

namespace vorna::net {

namespace {

// How long stop() waits at most for its idle connections to be closed, and then for idle
// workers to end.
constexpr auto kStopCloseWait = std::chrono::seconds(1);
constexpr std::string_view kNotFound = "404 page not found\n";

std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = asciiLower(text[0]);
  return text;
}

}  // namespace

namespace detail {

std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace detail

std::string ServerRequest::header(std::string_view name) const {
  return headerValue(headers, name);
}

bool ServerRequest::fromLoopback() const {
  // "ip:port", "[ipv6]:port"
  std::string_view host = remoteAddress;
  const size_t close = host.find(']');
  if (host.starts_with('[') && close != std::string_view::npos) {
    host = host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::string ServerRequest::queryParam(std::string_view name) const {
  for (const auto& [key, value] : queryParams) {
    if (key == name) return value;
  }
  return {};
}

ServerResponse ServerResponse::text(int status, std::string body) {
  ServerResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::move(body);
  return r;
}

Router& Router::handle(std::string path, Handler handler) {
  routes_[std::move(path)] = std::move(handler);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

ServerResponse Router::serve(const ServerRequest& request) const {
  if (auto it = routes_.find(request.path); it != routes_.end()) return it->second(request);
  if (fallback_) return fallback_(request);
  return ServerResponse::text(404, std::string(kNotFound));
}

using detail::hostPort;
using detail::ServerState;
using detail::signalFd;

namespace {

int openListener(const std::string& host, int port, int& boundPort) {
  const std::string where = "listen tcp " + hostPort(host, port) + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found)) {
    throw Error(where + "lookup " + host + ": " + lowerFirst(gai_strerror(rc)));
  }
  std::string failure = "no address";
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = "socket: " + sys::errnoText(errno);
      continue;
    }
    // Address reuse for quick restarts, but never SO_REUSEPORT: a second listener on the
    // same port must fail to bind instead of sharing its connections.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const char* step = "bind";
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
        (step = "listen", ::listen(fd, 1024) == 0)) {
      break;
    }
    failure = std::string(step) + ": " + sys::errnoText(errno);
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  if (fd < 0) throw Error(where + failure);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(addr).sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in&>(addr).sin_port);
  return fd;
}

}  // namespace

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : state_(std::make_shared<ServerState>()), options_(std::move(options)) {
  state_->router = std::move(router);
  state_->options = options_;
}

HttpServer::~HttpServer() { stop(); }

void raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int HttpServer::start() {
  ServerState& st = *state_;
  std::lock_guard lifecycle(st.lifecycleMu);
  if (st.stopping.load()) return port_;  // stopped before it started: nothing to serve
  raiseOpenFileLimit();
  if (options_.tls) st.tls = std::make_unique<detail::TlsContext>(*options_.tls);
  st.listenFd = openListener(options_.host, options_.port, port_);
  st.epollFd = epoll_create1(EPOLL_CLOEXEC);
  st.stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st.exitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  st.monitorFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event exitEvent{};
  exitEvent.events = EPOLLIN;  // level-triggered: every worker sees it
  exitEvent.data.ptr = nullptr;
  if (st.epollFd < 0 || st.stopFd < 0 || st.exitFd < 0 || st.monitorFd < 0 ||
      epoll_ctl(st.epollFd, EPOLL_CTL_ADD, st.exitFd, &exitEvent) != 0) {
    throw Error("listen tcp " + hostPort(options_.host, options_.port) + ": " +
                sys::errnoText(errno));
  }
  st.baseWorkers = std::max(2, sys::usableCpus());
  st.startWorkers(st.baseWorkers);
  listenThread_ = std::thread(
      [keep = state_] { sys::guardThread("the HTTP server", [&] { keep->acceptLoop(); }); });
  return port_;
}

void HttpServer::stop() {
  ServerState& st = *state_;
  // Held throughout: a stop() racing start() (a signal during start-up) comes before or after
  // it as a whole, and a second stop() returns once the first is done.
  std::lock_guard lifecycle(st.lifecycleMu);
  if (st.stopping.exchange(true)) return;
  if (!listenThread_.joinable()) {
    std::lock_guard lock(st.mu);
    st.listenEnded = true;
    st.changed.notify_all();
    return;
  }
  signalFd(st.stopFd);
  listenThread_.join();
  // Idle connections close now (their workers are quick about it unless every one is held
  // up); those with a request in flight close after their reply.
  st.sweep(true);
  {
    std::unique_lock lock(st.connectionsMu);
    st.sweptClosed.wait_for(lock, kStopCloseWait, [&] { return st.sweptOpen == 0; });
  }
  // With nothing left to serve the workers end at once; otherwise the last request in flight
  // ends them as it leaves. Waiting for them (a worker may still be closing a connection it
  // took before the stop) leaves no thread of the server running library code, OpenSSL above
  // all, while the process exits; a handler slower than the wait finishes on its own.
  if (st.polled.load() == 0) signalFd(st.exitFd);
  st.workerThreads->waitNone(kStopCloseWait);
}

void HttpServer::wait() {
  ServerState& st = *state_;
  {
    std::unique_lock lock(st.mu);
    st.changed.wait(lock, [&] { return st.listenEnded; });
    if (!st.listenFailed) return;
  }
  throw Error("serving on " + hostPort(options_.host, port_) + ": accepting connections failed");
}

bool HttpServer::waitForRequests(std::chrono::milliseconds bound) {
  ServerState& st = *state_;
  const auto end = std::chrono::steady_clock::now() + bound;
  if (!st.workerThreads->waitNone(bound)) return false;
  // Streams see the stop at once and end soon after; nothing wakes a waiter when they do.
  while (st.streams.load() > 0) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

size_t HttpServer::activeConnections() const { return state_->connections.load(); }

}  // namespace vorna::net
