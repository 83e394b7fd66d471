#include "net/http_server.h"

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

// poll() instead of select(): descriptors above FD_SETSIZE must work. A deep accept backlog
// so that bursts of new connections (load tests open dozens at once) are not dropped.
#define CPPHTTPLIB_USE_POLL
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include "base/error.h"
#include "net/third_party/httplib.h"

namespace vorna::net {

namespace {

// How often a waiting stream looks whether its client went away. Each look is a system call
// on every open stream, so idle streams (dozens of /thoughts clients) cost little.
constexpr auto kStreamPollInterval = std::chrono::milliseconds(100);
// Streams have no write time-out; this only bounds a single blocked write to a client that
// stopped reading.
constexpr auto kWriteTimeout = std::chrono::hours(24);
constexpr std::string_view kNotFound = "404 page not found\n";

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

std::string hostPort(const std::string& host, int port) {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    params.emplace_back(httplib::detail::decode_url(key, true),
                        httplib::detail::decode_url(value, true));
  }
  return params;
}

// The pseudo-headers the library adds to every request; they are not the client's.
bool isPseudoHeader(const httplib::Request& req, const std::string& name,
                    const std::string& value) {
  return (name == "REMOTE_ADDR" && value == req.remote_addr) ||
         (name == "REMOTE_PORT" && value == std::to_string(req.remote_port)) ||
         (name == "LOCAL_ADDR" && value == req.local_addr) ||
         (name == "LOCAL_PORT" && value == std::to_string(req.local_port));
}

ServerRequest toServerRequest(const httplib::Request& req, std::string body) {
  ServerRequest out;
  out.method = req.method;
  out.path = req.path;
  out.target = req.target;
  if (size_t q = req.target.find('?'); q != std::string::npos) {
    out.rawQuery = req.target.substr(q + 1);
  }
  out.queryParams = parseQuery(out.rawQuery);
  bool skipped[4] = {false, false, false, false};
  static const char* const kPseudo[4] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};
  for (const auto& [name, value] : req.headers) {
    bool pseudo = false;
    for (int i = 0; i < 4 && !pseudo; ++i) {
      if (!skipped[i] && name == kPseudo[i] && isPseudoHeader(req, name, value)) {
        skipped[i] = pseudo = true;
      }
    }
    if (!pseudo) out.headers.push_back({name, value});
  }
  out.body = std::move(body);
  out.remoteAddress = hostPort(req.remote_addr, req.remote_port);
  return out;
}

void blockSigpipe() {
  // TLS writes go through write(2); a client that went away must fail the write, not raise
  // SIGPIPE. Connection threads are ours, so blocking it there is enough.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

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

// Everything a connection needs, shared by the server object and every connection thread,
// so that requests still running after stop() (or after the HttpServer is gone) are safe.
struct ServerState {
  Router router;
  HttpServerOptions options;
  std::unique_ptr<httplib::Server> server;

  std::atomic<bool> stopping{false};
  std::atomic<size_t> connections{0};
  std::mutex mu;
  std::condition_variable changed;  // stopping, connections, listening, listenEnded
  bool listening = false;
  bool listenEnded = false;
  bool listenFailed = false;

  void notify() {
    std::lock_guard lock(mu);
    changed.notify_all();
  }

  void serve(const httplib::Request& req, httplib::Response& res, std::string body);
  void serveWithBody(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader);
  void answerError(httplib::Response& res, const ServerResponse& reply);
};

}  // namespace detail

using detail::ServerState;

namespace {

// A thread per connection: a long stream or a slow handler never holds up other requests.
// shutdown() does not wait for them; each thread keeps the server state alive.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ServerState> state) : state_(std::move(state)) {}

  void enqueue(std::function<void()> fn) override;
  void shutdown() override {}

 private:
  std::shared_ptr<ServerState> state_;
};

class SinkStream : public ResponseStream {
 public:
  SinkStream(ServerState& state, httplib::DataSink& sink) : state_(state), sink_(sink) {}

  bool write(std::string_view piece) override {
    if (piece.empty()) return !clientGone();
    return sink_.write(piece.data(), piece.size());
  }
  bool clientGone() override { return !sink_.is_writable(); }
  bool shuttingDown() override { return state_.stopping.load(); }
  bool waitFor(std::chrono::milliseconds duration) override;

 private:
  ServerState& state_;
  httplib::DataSink& sink_;
};

}  // namespace

void ThreadPerConnection::enqueue(std::function<void()> fn) {
  auto done = [](ServerState& state) {
    state.connections.fetch_sub(1);
    state.notify();
  };
  state_->connections.fetch_add(1);
  try {
    std::thread([state = state_, fn, done] {
      blockSigpipe();
      fn();
      done(*state);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: serve this connection on the accepting thread rather than drop it.
    fn();
    done(*state_);
  }
}

bool SinkStream::waitFor(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + duration;
  while (true) {
    {
      std::unique_lock lock(state_.mu);
      state_.changed.wait_until(lock, std::min(deadline, Clock::now() + kStreamPollInterval),
                                [&] { return state_.stopping.load(); });
    }
    // One look per wake-up.
    if (shuttingDown() || clientGone()) return false;
    if (Clock::now() >= deadline) return true;
  }
}

void ServerState::answerError(httplib::Response& res, const ServerResponse& reply) {
  res.status = reply.status;
  res.headers.clear();
  for (const auto& h : reply.headers) res.set_header(h.name, h.value);
  // The rest of the request may still be unread: this connection cannot carry another one.
  res.set_header("Connection", "close");
  res.body = reply.body;
}

void ServerState::serve(const httplib::Request& req, httplib::Response& res, std::string body) {
  // Byte ranges are not part of any endpoint; a Range header must not cut a reply.
  const_cast<httplib::Request&>(req).ranges.clear();
  ServerResponse reply;
  try {
    reply = router.serve(toServerRequest(req, std::move(body)));
  } catch (const std::exception&) {
    reply = ServerResponse::text(500, "internal server error\n");
  }
  res.status = reply.status;
  std::string contentType = "text/plain";
  for (auto& h : reply.headers) {
    if (reply.stream && headerNameEquals(h.name, "Content-Type")) {
      contentType = h.value;
      continue;
    }
    res.set_header(h.name, h.value);
  }
  if (!reply.stream) {
    res.body = std::move(reply.body);
    return;
  }
  res.set_chunked_content_provider(
      contentType, [this, stream = std::move(reply.stream)](size_t, httplib::DataSink& sink) {
        SinkStream out(*this, sink);
        try {
          stream(out);
        } catch (const std::exception&) {
          // Nothing more can be reported once the headers are out; end the stream.
        }
        sink.done();
        return true;
      });
}

void ServerState::serveWithBody(const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) {
  std::string body;
  bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
  if (hasBody && req.is_multipart_form_data()) {
    answerError(res, ServerResponse::text(415, "multipart bodies are not supported\n"));
    return;
  }
  // Without Content-Length or Transfer-Encoding a request has no body (the library would
  // otherwise read until the client closes).
  if (hasBody) {
    bool tooLarge = false;
    bool ok = reader([&](const char* data, size_t size) {
      if (options.maxBodyBytes && body.size() + size > *options.maxBodyBytes) {
        tooLarge = true;
        return false;
      }
      body.append(data, size);
      return true;
    });
    if (!ok) {
      if (tooLarge || res.status == 413) {
        answerError(res, ServerResponse::text(413, options.bodyTooLargeText));
      } else {
        answerError(res, ServerResponse::text(400, "failed to read body\n"));
      }
      return;
    }
  }
  serve(req, res, std::move(body));
}

HttpServer::HttpServer(Router router, HttpServerOptions options)
    : state_(std::make_shared<ServerState>()), options_(std::move(options)) {
  state_->router = std::move(router);
  state_->options = options_;
}

HttpServer::~HttpServer() { stop(); }

int HttpServer::start() {
  ServerState& st = *state_;
  if (options_.tls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto tlsServer = std::make_unique<httplib::SSLServer>(options_.tls->certificate.c_str(),
                                                          options_.tls->privateKey.c_str());
    if (!tlsServer->is_valid()) {
      throw Error("loading TLS certificate " + options_.tls->certificate.string() + " and key " +
                  options_.tls->privateKey.string() + ": invalid or unreadable");
    }
    st.server = std::move(tlsServer);
#else
    throw Error("serving TLS is not built into this program");
#endif
  } else {
    st.server = std::make_unique<httplib::Server>();
  }
  httplib::Server& srv = *st.server;

  std::weak_ptr<ServerState> weak = state_;
  srv.new_task_queue = [weak]() -> httplib::TaskQueue* {
    return new ThreadPerConnection(weak.lock());
  };
  srv.set_socket_options([](socket_t sock) {
    // Address reuse for quick restarts, but never SO_REUSEPORT: a second listener on the
    // same port must fail to bind instead of sharing its connections.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  srv.set_tcp_nodelay(true);
  srv.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  srv.set_write_timeout(kWriteTimeout);
  if (options_.maxBodyBytes) srv.set_payload_max_length(*options_.maxBodyBytes);

  ServerState* self = state_.get();  // outlived by every connection, see ThreadPerConnection
  auto plain = [self](const httplib::Request& req, httplib::Response& res) {
    self->serve(req, res, {});
  };
  auto withBody = [self](const httplib::Request& req, httplib::Response& res,
                         const httplib::ContentReader& reader) {
    self->serveWithBody(req, res, reader);
  };
  const std::string any = ".*";
  srv.Get(any, plain);
  srv.Options(any, plain);
  srv.Post(any, withBody);
  srv.Put(any, withBody);
  srv.Patch(any, withBody);
  srv.Delete(any, withBody);

  errno = 0;
  int bound = options_.port == 0
                  ? srv.bind_to_any_port(options_.host)
                  : (srv.bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (bound < 0) {
    int err = errno;
    std::string reason = err != 0 ? "bind: " + lowerFirst(std::strerror(err)) : "cannot listen";
    throw Error("listen tcp " + hostPort(options_.host, options_.port) + ": " + reason);
  }
  port_ = bound;

  std::shared_ptr<ServerState> keep = state_;
  listenThread_ = std::thread([keep] {
    bool ok = keep->server->listen_after_bind();
    std::lock_guard lock(keep->mu);
    keep->listenEnded = true;
    keep->listenFailed = !ok && !keep->stopping.load();
    keep->changed.notify_all();
  });
  // stop() only works once the accept loop runs.
  while (!srv.is_running()) {
    std::unique_lock lock(st.mu);
    if (st.listenEnded) break;
    st.changed.wait_for(lock, std::chrono::milliseconds(1));
  }
  return port_;
}

void HttpServer::stop() {
  ServerState& st = *state_;
  st.stopping.store(true);
  st.notify();
  if (st.server) st.server->stop();
  if (listenThread_.joinable()) listenThread_.join();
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
