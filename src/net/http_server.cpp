#include "net/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <span>
#include <unordered_map>

#ifdef VORNA_HTTP_SERVER_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include "base/error.h"
#include "net/http_wire.h"

namespace vorna::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a stream's clientGone() looks at the socket at most.
constexpr auto kStreamLookInterval = milliseconds(100);
// A worker busy with one connection for this long counts as held up (a slow handler, a
// client that does not read); when all are, the pool grows.
constexpr auto kHeldUpAfter = milliseconds(10);
constexpr int kMaxWorkers = 256;
// Workers beyond the first ones end after this long without work.
constexpr auto kIdleWorkerExit = std::chrono::seconds(30);
// After an error reply the server stops sending and drops what the client still sends for
// up to this long before closing, so that the reply is not lost to a connection reset.
constexpr auto kLingerTime = milliseconds(2000);
constexpr size_t kReadSize = 16 * 1024;
// How long stop() waits at most for its idle connections to be closed, and then for idle
// workers to end.
constexpr auto kStopCloseWait = std::chrono::seconds(1);
constexpr int64_t kOwned = INT64_MAX;  // deadline of a connection a thread is working on
constexpr std::string_view kNotFound = "404 page not found\n";

int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string addressText(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    port = ntohs(a.sin_port);
  }
  return hostPort(text, port);
}

void blockSigpipe() {
  // TLS writes go through write(2); a client that went away must fail the write, not raise
  // SIGPIPE. The server's threads are its own, so blocking it there is enough.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void signalFd(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// How long a blocked read or write may wait for the socket.
struct WaitPolicy {
  std::optional<Clock::duration> timeout;  // per wait; none: no limit
  int stopFd = -1;                         // give up once this is readable (-1: never)
};

// Waits until `fd` is ready for `events`; false on time-out, stop or error.
bool waitReady(int fd, short events, const WaitPolicy& policy) {
  const auto deadline = policy.timeout ? Clock::now() + *policy.timeout : Clock::time_point::max();
  pollfd fds[2] = {{fd, events, 0}, {policy.stopFd, POLLIN, 0}};
  while (true) {
    int wait = policy.timeout ? pollMillis(deadline - Clock::now()) : -1;
    int n = ::poll(fds, policy.stopFd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    return (fds[0].revents & (POLLERR | POLLNVAL)) == 0;
  }
}

// Where a connection's bytes go: the socket itself, or a TLS session over it.
class Transport {
 public:
  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kFailed = -2;

  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport() = default;
  // Reads what is there: a byte count (with `drained` set when nothing more is waiting),
  // 0 at the end of the stream, kWouldBlock or kFailed.
  virtual ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy& policy) = 0;
  // Sends all parts, in one system call when the socket takes them.
  virtual bool write(std::span<const std::string_view> parts, const WaitPolicy& policy) = 0;
  virtual void closing() {}
  int fd() const { return fd_; }

 protected:
  int fd_;
};

class PlainTransport : public Transport {
 public:
  using Transport::Transport;

  ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy&) override {
    while (true) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      if (n > 0) drained = static_cast<size_t>(n) < size;
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
  }

  bool write(std::span<const std::string_view> parts, const WaitPolicy& policy) override {
    std::array<iovec, 4> iov{};
    size_t count = 0;
    for (std::string_view p : parts) {
      if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    iovec* next = iov.data();
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = next;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!waitReady(fd_, POLLOUT, policy)) return false;
        continue;
      }
      auto sent = static_cast<size_t>(n);
      while (count > 0 && sent >= next->iov_len) {
        sent -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + sent;
        next->iov_len -= sent;
      }
    }
    return true;
  }
};

#ifdef VORNA_HTTP_SERVER_TLS
// A TLS session over a non-blocking socket; the handshake runs within the first reads.
class TlsTransport : public Transport {
 public:
  TlsTransport(int fd, SSL_CTX* ctx) : Transport(fd), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    SSL_set_fd(ssl_, fd);
    SSL_set_accept_state(ssl_);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~TlsTransport() override { SSL_free(ssl_); }

  ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy& policy) override {
    if (ssl_ == nullptr) return kFailed;
    drained = false;  // records may wait inside the session: read until it says so
    while (true) {
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
          return kWouldBlock;
        case SSL_ERROR_WANT_WRITE:
          if (!waitReady(fd_, POLLOUT, policy)) return kFailed;
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        default:
          return kFailed;
      }
    }
  }

  bool write(std::span<const std::string_view> parts, const WaitPolicy& policy) override {
    if (ssl_ == nullptr) return false;
    std::string data;
    for (std::string_view p : parts) data += p;
    size_t done = 0;
    while (done < data.size()) {
      ERR_clear_error();
      int n = SSL_write(ssl_, data.data() + done,
                        static_cast<int>(std::min<size_t>(data.size() - done, INT_MAX)));
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl_, n);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      if (!waitReady(fd_, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, policy)) return false;
    }
    return true;
  }

  void closing() override {
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
  }

 private:
  SSL* ssl_;
};
#endif

struct Connection {
  Connection(std::string remote, std::unique_ptr<Transport> t)
      : remoteAddress(std::move(remote)), transport(std::move(t)) {}
  int fd() const { return transport->fd(); }

  std::string remoteAddress;
  std::unique_ptr<Transport> transport;
  std::string in;       // received and not yet consumed
  size_t searched = 0;  // how much of `in` was searched for the end of the head
  // The request being read, once its head is complete.
  std::optional<wire::RequestHead> head;
  size_t headBytes = 0;
  wire::ChunkedReader chunks;
  std::string body;
  bool continueSent = false;
  bool lingering = false;  // answered and closing: what still arrives is dropped
  Clock::time_point requestStart;
  // When the connection is closed if nothing happens (steady clock ticks); kOwned while a
  // thread works on it. Read by the sweeper and by stop().
  std::atomic<int64_t> deadline{kOwned};
  bool swept = false;  // shut down by stop(), which waits for it to close (registry lock)
  std::string out;     // reply scratch, reused
};

// What a worker does with a connection once it has served what arrived.
enum class Next { kRearm, kClose, kHandedOff };

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
  return headerValue(headers, name);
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

namespace detail {

// Everything serving needs, shared by the server object, its workers and its stream threads,
// so that requests still running after stop() (or after the HttpServer is gone) are safe.
//
// Connections live in an epoll set (one-shot: a ready connection belongs to the one worker
// that took it until it re-arms it). The accepting thread also closes idle connections and
// grows the pool when every worker is held up.
struct ServerState : std::enable_shared_from_this<ServerState> {
  Router router;
  HttpServerOptions options;
  int epollFd = -1;
  int listenFd = -1;
  int stopFd = -1;     // readable once stop() was called
  int exitFd = -1;     // readable once the workers should end (in the epoll set)
  int monitorFd = -1;  // wakes the accepting thread when work starts while it dozes
#ifdef VORNA_HTTP_SERVER_TLS
  SSL_CTX* tls = nullptr;
#endif

  std::atomic<bool> stopping{false};
  std::atomic<size_t> connections{0};  // open connections
  std::atomic<size_t> polled{0};       // open connections served through the epoll set

  // Workers: busySince per claimed slot (0 while waiting), so the accepting thread can see
  // when all are held up.
  std::atomic<int> workers{0};
  int baseWorkers = 2;
  std::array<std::atomic<bool>, kMaxWorkers> claimed{};
  std::array<std::atomic<int64_t>, kMaxWorkers> busySince{};
  std::atomic<bool> dozing{false};

  std::mutex connectionsMu;  // the registry; a connection's socket is closed under it
  std::unordered_map<Connection*, std::unique_ptr<Connection>> registry;
  size_t sweptOpen = 0;  // connections stop() shut down that are not closed yet
  std::condition_variable sweptClosed;

  std::mutex mu;
  std::condition_variable changed;  // listenEnded, workers ending
  bool listenEnded = false;
  bool listenFailed = false;

  ~ServerState();

  WaitPolicy workerWait() const { return {options.idleTimeout, -1}; }

  void startWorkers(int count);
  void workerLoop(int slot);
  void acceptLoop();
  bool acceptSome();
  bool watchWorkers();  // true while any worker is busy
  void sweep(bool stopped);
  // Hands the connection to the next worker that finds it readable (ADD or MOD).
  bool arm(Connection& c, int op);
  void leaveEpoll();

  Next onReadable(Connection& c);
  Next serveBuffered(Connection& c);
  Next respond(Connection& c, ServerRequest request, int minorVersion, bool keepAlive);
  Next refuse(Connection& c, int status);
  Next linger(Connection& c);
  Next startStream(Connection& c, ServerResponse reply, int minorVersion, bool headOnly);
  void settle(Connection& c, Next next);
  void closeConnection(Connection& c);
  void releaseThreadState() const;
};

}  // namespace detail

using detail::ServerState;

namespace {

class ConnectionStream : public ResponseStream {
 public:
  ConnectionStream(ServerState& state, Connection& c, bool chunked)
      : state_(state), c_(c), chunked_(chunked) {}

  bool write(std::string_view piece) override {
    if (piece.empty()) return !clientGone();
    if (gone_) return false;
    // Blocked writes wait as long as the client takes, but not past a shutdown.
    WaitPolicy wait{std::nullopt, state_.stopFd};
    std::string prefix = chunked_ ? wire::chunkPrefix(piece.size()) : std::string();
    std::string_view parts[] = {prefix, piece, chunked_ ? wire::kChunkSuffix : ""};
    if (!c_.transport->write(parts, wait)) gone_ = true;
    return !gone_;
  }

  bool clientGone() override {
    if (gone_) return true;
    auto now = Clock::now();
    if (now - lastLook_ < kStreamLookInterval) return false;
    lastLook_ = now;
    pollfd p{c_.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) gone_ = true;
    return gone_;
  }

  bool shuttingDown() override { return state_.stopping.load(); }

  // One poll: the client hanging up or the server stopping ends it early.
  bool waitFor(milliseconds duration) override {
    if (gone_ || shuttingDown()) return false;
    const auto deadline = Clock::now() + duration;
    pollfd fds[2] = {{c_.fd(), POLLRDHUP, 0}, {state_.stopFd, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, pollMillis(deadline - Clock::now()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        if (Clock::now() < deadline) continue;
        return true;
      }
      if (fds[0].revents != 0 || n < 0) gone_ = true;
      return false;
    }
  }

  void finish() {
    if (chunked_ && !gone_) {
      std::string_view last[] = {wire::kLastChunk};
      c_.transport->write(last, {std::nullopt, state_.stopFd});
    }
  }

 private:
  ServerState& state_;
  Connection& c_;
  bool chunked_;
  bool gone_ = false;
  Clock::time_point lastLook_{};
};

std::string statusText(int status) {
  std::string text(wire::reasonPhrase(status));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return text + "\n";
}

bool hasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

bool asksToClose(const ServerResponse& reply) {
  return headerNameEquals(headerValue(reply.headers, "Connection"), "close");
}

ServerRequest toServerRequest(wire::RequestHead& head, std::string body,
                              const std::string& remoteAddress) {
  ServerRequest r;
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  size_t q = r.target.find('?');
  r.path = wire::percentDecode(std::string_view(r.target).substr(0, q), false);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.queryParams = wire::parseQuery(r.rawQuery);
  r.headers = wire::visibleHeaders(std::move(head.headers));
  r.body = std::move(body);
  r.remoteAddress = remoteAddress;
  return r;
}

}  // namespace

namespace detail {

ServerState::~ServerState() {
  for (int fd : {epollFd, listenFd, stopFd, exitFd, monitorFd}) {
    if (fd >= 0) ::close(fd);
  }
#ifdef VORNA_HTTP_SERVER_TLS
  SSL_CTX_free(tls);
#endif
}

void ServerState::startWorkers(int count) {
  for (int i = 0; i < count; ++i) {
    int slot = -1;
    for (int s = 0; s < kMaxWorkers && slot < 0; ++s) {
      bool expected = false;
      if (claimed[s].compare_exchange_strong(expected, true)) slot = s;
    }
    if (slot < 0) return;
    workers.fetch_add(1);
    try {
      std::thread([self = shared_from_this(), slot] { self->workerLoop(slot); }).detach();
    } catch (const std::system_error&) {
      workers.fetch_sub(1);
      claimed[slot].store(false);
      return;
    }
  }
}

void ServerState::workerLoop(int slot) {
  blockSigpipe();
  const int idleExit = pollMillis(kIdleWorkerExit);
  while (true) {
    epoll_event ev{};
    int n = epoll_wait(epollFd, &ev, 1, idleExit);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // Idle: workers beyond the first ones leave.
      int count = workers.load();
      if (count > baseWorkers && workers.compare_exchange_strong(count, count - 1)) break;
      continue;
    }
    if (n < 0 || ev.data.ptr == nullptr) {
      workers.fetch_sub(1);
      break;
    }
    busySince[slot].store(ticks(Clock::now()));
    if (dozing.load() && dozing.exchange(false)) signalFd(monitorFd);
    auto& c = *static_cast<Connection*>(ev.data.ptr);
    // Taking the connection over synchronises with the thread that armed it last.
    c.deadline.exchange(kOwned);
    Next next = Next::kClose;
    try {
      next = onReadable(c);
    } catch (const std::exception&) {
      // Out of memory or the like: this connection ends, serving goes on.
    }
    settle(c, next);
    releaseThreadState();
    busySince[slot].store(0);
  }
  claimed[slot].store(false);
  std::lock_guard lock(mu);
  changed.notify_all();  // stop() may wait for the workers to end
}

Next ServerState::onReadable(Connection& c) {
  char buf[kReadSize];
  while (true) {
    bool drained = false;
    ssize_t n = c.transport->read(buf, sizeof buf, drained, workerWait());
    if (n == Transport::kWouldBlock) return Next::kRearm;
    if (n <= 0) return Next::kClose;
    if (c.lingering) {
      if (drained) return Next::kRearm;
      continue;
    }
    if (c.in.empty() && !c.head) c.requestStart = Clock::now();
    c.in.append(buf, static_cast<size_t>(n));
    if (Next next = serveBuffered(c); next != Next::kRearm) return next;
    if (drained) return Next::kRearm;
  }
}

// Answers every complete request in the buffer (pipelining), in order.
Next ServerState::serveBuffered(Connection& c) {
  const std::optional<size_t>& cap = options.maxBodyBytes;
  while (true) {
    if (!c.head) {
      size_t end = wire::findHeadEnd(c.in, c.searched);
      if (end == std::string::npos) {
        c.searched = c.in.size();
        return c.in.size() > wire::kMaxHeadBytes ? refuse(c, 431) : Next::kRearm;
      }
      if (end > wire::kMaxHeadBytes) return refuse(c, 431);
      wire::RequestHead head;
      if (int status = wire::parseRequestHead(std::string_view(c.in).substr(0, end), head)) {
        return refuse(c, status);
      }
      // The cap applies before any of the body is read.
      if (cap && head.contentLength && *head.contentLength > *cap) return refuse(c, 413);
      c.head = std::move(head);
      c.headBytes = end;
      c.searched = 0;
      c.chunks = {};
      c.body.clear();
      c.continueSent = false;
    }
    wire::RequestHead& head = *c.head;
    std::string_view received = std::string_view(c.in).substr(c.headBytes);
    size_t bodyBytes = 0;
    if (head.chunked) {
      switch (c.chunks.feed(received, c.body, cap)) {
        case wire::ChunkedReader::Status::kTooLarge:
          return refuse(c, 413);
        case wire::ChunkedReader::Status::kBad:
          return refuse(c, 400);
        case wire::ChunkedReader::Status::kNeedMore:
          bodyBytes = SIZE_MAX;
          break;
        case wire::ChunkedReader::Status::kDone:
          bodyBytes = c.chunks.consumed();
          break;
      }
    } else {
      size_t length = static_cast<size_t>(head.contentLength.value_or(0));
      bodyBytes = received.size() < length ? SIZE_MAX : length;
      if (bodyBytes != SIZE_MAX) c.body.assign(received.substr(0, length));
    }
    if (bodyBytes == SIZE_MAX) {
      if (head.expectContinue && !c.continueSent) {
        c.continueSent = true;
        std::string_view interim[] = {"HTTP/1.1 100 Continue\r\n\r\n"};
        if (!c.transport->write(interim, workerWait())) return Next::kClose;
      }
      return Next::kRearm;
    }
    int minor = head.minorVersion;
    bool keepAlive = head.keepAlive;
    ServerRequest request = toServerRequest(head, std::move(c.body), c.remoteAddress);
    c.head.reset();
    c.in.erase(0, c.headBytes + bodyBytes);
    if (Next next = respond(c, std::move(request), minor, keepAlive); next != Next::kRearm) {
      return next;
    }
    if (c.in.empty()) return Next::kRearm;
    c.requestStart = Clock::now();
  }
}

Next ServerState::respond(Connection& c, ServerRequest request, int minorVersion, bool keepAlive) {
  ServerResponse reply;
  try {
    reply = router.serve(request);
  } catch (const std::exception&) {
    reply = ServerResponse::text(500, "internal server error\n");
  }
  const bool headOnly = request.method == "HEAD";
  if (reply.stream) return startStream(c, std::move(reply), minorVersion, headOnly);

  const bool serverCloses = stopping.load() || asksToClose(reply);
  const bool again = keepAlive && !serverCloses;
  wire::BodyFraming framing{wire::BodyFraming::Kind::kLength, reply.body.size()};
  if (hasNoBody(reply.status)) framing = {wire::BodyFraming::Kind::kNone, 0};
  auto connection = !again              ? wire::ConnectionHeader::kClose
                    : minorVersion == 0 ? wire::ConnectionHeader::kKeepAlive
                                        : wire::ConnectionHeader::kNone;
  c.out.clear();
  wire::appendResponseHead(c.out, reply.status, reply.headers, framing, connection);
  bool withBody = !headOnly && framing.kind == wire::BodyFraming::Kind::kLength;
  std::string_view parts[] = {c.out, withBody ? std::string_view(reply.body) : ""};
  if (!c.transport->write(parts, workerWait())) return Next::kClose;
  if (again) return Next::kRearm;
  // The client did not ask to close: it may be sending more, which must not reset the reply.
  return keepAlive ? linger(c) : Next::kClose;
}

Next ServerState::refuse(Connection& c, int status) {
  ServerResponse reply =
      ServerResponse::text(status, status == 413 ? options.bodyTooLargeText : statusText(status));
  c.out.clear();
  wire::appendResponseHead(c.out, status, reply.headers,
                           {wire::BodyFraming::Kind::kLength, reply.body.size()},
                           wire::ConnectionHeader::kClose);
  std::string_view parts[] = {c.out, reply.body};
  if (!c.transport->write(parts, workerWait())) return Next::kClose;
  return linger(c);
}

Next ServerState::linger(Connection& c) {
#ifdef VORNA_HTTP_SERVER_TLS
  if (tls != nullptr) return Next::kClose;
#endif
  if (stopping.load()) return Next::kClose;
  ::shutdown(c.fd(), SHUT_WR);
  c.lingering = true;
  c.in.clear();
  c.in.shrink_to_fit();
  c.head.reset();
  return Next::kRearm;
}

Next ServerState::startStream(Connection& c, ServerResponse reply, int minorVersion,
                              bool headOnly) {
  // A stream ends its connection; HTTP/1.0 clients get the bare body up to the close.
  const bool chunked = minorVersion == 1;
  c.out.clear();
  wire::appendResponseHead(
      c.out, reply.status, reply.headers,
      {chunked ? wire::BodyFraming::Kind::kChunked : wire::BodyFraming::Kind::kUntilClose, 0},
      wire::ConnectionHeader::kClose);
  std::string_view parts[] = {c.out};
  if (!c.transport->write(parts, workerWait()) || headOnly) return Next::kClose;

  auto run = [chunked, stream = std::move(reply.stream)](ServerState& st, Connection& conn) {
    ConnectionStream out(st, conn, chunked);
    try {
      stream(out);
    } catch (const std::exception&) {
      // Nothing more can be reported once the headers are out; the stream just ends.
    }
    out.finish();
    st.closeConnection(conn);
  };
  // The connection leaves the workers for a thread of its own.
  leaveEpoll();
  try {
    std::thread([self = shared_from_this(), &c, run]() mutable {
      blockSigpipe();
      run(*self, c);
    }).detach();
  } catch (const std::system_error&) {
    run(*this, c);  // no thread to be had: this worker serves the stream
  }
  return Next::kHandedOff;
}

bool ServerState::arm(Connection& c, int op) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = &c;
#ifdef __SANITIZE_THREAD__
  // The thread sanitizer sees a connection pass to the next worker only through an ADD.
  if (op == EPOLL_CTL_MOD) {
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd(), nullptr);
    op = EPOLL_CTL_ADD;
  }
#endif
  return epoll_ctl(epollFd, op, c.fd(), &ev) == 0;
}

void ServerState::leaveEpoll() {
  if (polled.fetch_sub(1) == 1 && stopping.load()) signalFd(exitFd);
}

void ServerState::settle(Connection& c, Next next) {
  if (next == Next::kHandedOff) return;
  if (next == Next::kRearm) {
    auto wait = c.lingering ? std::chrono::duration_cast<Clock::duration>(
                                  std::min<Clock::duration>(kLingerTime, options.idleTimeout))
                            : options.idleTimeout;
    // A request under way must be complete within the time-out of its first byte.
    auto from = c.in.empty() && !c.head ? Clock::now() : c.requestStart;
    c.deadline.store(ticks(from + wait));
    if (!stopping.load() && arm(c, EPOLL_CTL_MOD)) return;
  }
  leaveEpoll();
  closeConnection(c);
}

void ServerState::closeConnection(Connection& c) {
  c.transport->closing();
  std::unique_ptr<Connection> owned;
  {
    std::lock_guard lock(connectionsMu);
    ::close(c.fd());
    auto it = registry.find(&c);
    owned = std::move(it->second);
    registry.erase(it);
  }
  const bool swept = owned->swept;
  owned.reset();
  releaseThreadState();
  connections.fetch_sub(1);
  if (swept) {
    std::lock_guard lock(connectionsMu);
    if (--sweptOpen == 0) sweptClosed.notify_all();
  }
}

void ServerState::releaseThreadState() const {
#ifdef VORNA_HTTP_SERVER_TLS
  // OpenSSL keeps per-thread state (random generators, the error queue) that only the end of
  // a thread frees otherwise; a worker waiting for work, or a connection stop() saw closed,
  // leaves none behind.
  if (tls != nullptr) OPENSSL_thread_stop();
#endif
}

// Closes (by shutting down their sockets, which wakes their owners) the connections nobody
// is working on whose time is up, or after stop() all of them.
void ServerState::sweep(bool stopped) {
  const int64_t now = ticks(Clock::now());
  std::lock_guard lock(connectionsMu);
  for (auto& [ptr, c] : registry) {
    int64_t deadline = c->deadline.load();
    if (deadline == kOwned || (!stopped && deadline > now)) continue;
    ::shutdown(c->fd(), SHUT_RDWR);
    if (stopped && !c->swept) {
      c->swept = true;
      ++sweptOpen;
    }
  }
}

bool ServerState::watchWorkers() {
  const int64_t now = ticks(Clock::now());
  const int64_t heldUp = std::chrono::duration_cast<Clock::duration>(kHeldUpAfter).count();
  int live = 0, busy = 0, stuck = 0;
  for (int s = 0; s < kMaxWorkers; ++s) {
    if (!claimed[s].load()) continue;
    ++live;
    int64_t since = busySince[s].load();
    if (since != 0) ++busy;
    if (since != 0 && now - since >= heldUp) ++stuck;
  }
  // Every worker is held up (slow handlers, clients that do not read): add workers, half
  // as many again each time, so that a burst of slow requests is met quickly.
  if (live > 0 && stuck == live) startWorkers(std::max(1, live / 2));
  return busy > 0;
}

bool ServerState::acceptSome() {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      // Nothing waiting, or out of descriptors or memory for now (the next round tries
      // again); anything else ends accepting.
      return err == EAGAIN || err == EWOULDBLOCK || err == EMFILE || err == ENFILE ||
             err == ENOBUFS || err == ENOMEM;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::unique_ptr<Transport> transport;
#ifdef VORNA_HTTP_SERVER_TLS
    if (tls != nullptr) transport = std::make_unique<TlsTransport>(fd, tls);
#endif
    if (!transport) transport = std::make_unique<PlainTransport>(fd);
    auto owned = std::make_unique<Connection>(addressText(addr), std::move(transport));
    Connection* c = owned.get();
    c->deadline.store(ticks(Clock::now() + options.idleTimeout));
    {
      std::lock_guard lock(connectionsMu);
      registry.emplace(c, std::move(owned));
    }
    connections.fetch_add(1);
    polled.fetch_add(1);
    // From here on a worker may own (and close) the connection.
    if (!arm(*c, EPOLL_CTL_ADD)) {
      leaveEpoll();
      closeConnection(*c);
    }
  }
}

void ServerState::acceptLoop() {
  const auto sweepEvery = std::clamp<Clock::duration>(options.idleTimeout / 4, milliseconds(10),
                                                      std::chrono::seconds(1));
  auto nextSweep = Clock::now() + sweepEvery;
  bool failed = false;
  while (!failed) {
    // While workers are busy, look at them often; otherwise doze until the next sweep or
    // until a worker starts on something (it wakes this thread then).
    bool busy = watchWorkers();
    if (!busy) {
      dozing.store(true);
      busy = watchWorkers();
    }
    auto wait =
        busy ? std::chrono::duration_cast<Clock::duration>(kHeldUpAfter) : nextSweep - Clock::now();
    pollfd fds[3] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}, {monitorFd, POLLIN, 0}};
    int n = ::poll(fds, 3, pollMillis(wait));
    dozing.store(false);
    if (n < 0 && errno != EINTR) failed = true;
    if (fds[1].revents != 0 || stopping.load()) break;
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(monitorFd, &count, sizeof count);
    }
    if (fds[0].revents != 0 && !acceptSome()) failed = true;
    if (Clock::now() >= nextSweep) {
      sweep(false);
      nextSweep = Clock::now() + sweepEvery;
    }
  }
  ::close(listenFd);
  listenFd = -1;
  std::lock_guard lock(mu);
  listenEnded = true;
  listenFailed = failed && !stopping.load();
  changed.notify_all();
}

}  // namespace detail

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
      failure = "socket: " + lowerFirst(std::strerror(errno));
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
    failure = std::string(step) + ": " + lowerFirst(std::strerror(errno));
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

int HttpServer::start() {
  ServerState& st = *state_;
  if (options_.tls) {
#ifdef VORNA_HTTP_SERVER_TLS
    st.tls = SSL_CTX_new(TLS_server_method());
    if (st.tls == nullptr ||
        SSL_CTX_use_certificate_chain_file(st.tls, options_.tls->certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(st.tls, options_.tls->privateKey.c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_check_private_key(st.tls) != 1) {
      ERR_clear_error();
      throw Error("loading TLS certificate " + options_.tls->certificate.string() + " and key " +
                  options_.tls->privateKey.string() + ": invalid or unreadable");
    }
    SSL_CTX_set_min_proto_version(st.tls, TLS1_2_VERSION);
#else
    throw Error("serving TLS is not built into this program");
#endif
  }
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
                lowerFirst(std::strerror(errno)));
  }
  st.baseWorkers = static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  st.startWorkers(st.baseWorkers);
  listenThread_ = std::thread([keep = state_] { keep->acceptLoop(); });
  return port_;
}

void HttpServer::stop() {
  ServerState& st = *state_;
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
  if (st.polled.load() != 0) return;  // the last request in flight ends the workers
  // Nothing left to serve: the workers end at once. Waiting for them leaves no thread of
  // the server running library code (OpenSSL above all) while the process exits.
  signalFd(st.exitFd);
  std::unique_lock lock(st.mu);
  st.changed.wait_for(lock, kStopCloseWait, [&] { return st.workers.load() == 0; });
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

size_t HttpServer::activeConnections() const { return state_->connections.load(); }

}  // namespace vorna::net
