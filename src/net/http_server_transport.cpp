/*
 * Moves connection bytes through a common interface, either straight over a socket or through an
 * OpenSSL session, with makeTransport choosing between them. Each send hands over what the socket
 * takes now and reports 0 when it takes nothing; Transport::write turns that into a blocking write
 * by alternating send with waitReady. Waits follow a WaitPolicy, whose time limit and stop
 * descriptor can end them early. The transports use the descriptor but do not close it.
 */
#include "net/http_server_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <string>

#ifdef VORNA_HTTP_SERVER_TLS
#include <openssl/err.h>
#include <openssl/ssl.h>
#endif

#include "base/error.h"

namespace vorna::net::detail {

namespace {

using Clock = std::chrono::steady_clock;

class PlainTransport : public Transport {
 public:
  using Transport::Transport;

  ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy&) override {
    while (true) {
      ssize_t n = ::recv(fd_, buf, size, 0);
      // A short read means the socket buffer was emptied: 300 bytes into a 4096-byte buffer sets
      // drained, while a full buffer leaves open whether more waits. At end of stream or on
      // failure drained keeps its old value.
      if (n > 0) drained = static_cast<size_t>(n) < size;
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kFailed;
    }
  }

  ssize_t send(std::span<const std::string_view> parts) override {
    std::array<iovec, 4> iov{};
    size_t count = 0;
    for (std::string_view p : parts) {
      if (!p.empty() && count < iov.size()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    while (true) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : kFailed;
    }
  }
};

#ifdef VORNA_HTTP_SERVER_TLS
// A TLS session over the non-blocking socket; the handshake runs within the first reads.
class TlsTransport : public Transport {
 public:
  TlsTransport(int fd, SSL_CTX* ctx) : Transport(fd), ssl_(SSL_new(ctx)) {
    if (ssl_ == nullptr) return;
    SSL_set_fd(ssl_, fd);
    SSL_set_accept_state(ssl_);
    // Moving buffers must be allowed because send may join the parts into a new string on each
    // call, so a retry offers the same bytes at another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~TlsTransport() override { SSL_free(ssl_); }

  ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy& policy) override {
    if (ssl_ == nullptr) return kFailed;
    drained = false;  // records may wait inside the session: read until it says so
    while (true) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
      // could make a harmless result look fatal.
      ERR_clear_error();
      int n = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(size, INT_MAX)));
      if (n > 0) return n;
      switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
          return kWouldBlock;
        case SSL_ERROR_WANT_WRITE:
          // TLS may have to write before it can read, as in the handshake. kWouldBlock names no
          // direction, so this wait happens here.
          if (!waitReady(fd_, POLLOUT, policy)) return kFailed;
          continue;
        case SSL_ERROR_ZERO_RETURN:
          return 0;
        default:
          return kFailed;
      }
    }
  }

  ssize_t send(std::span<const std::string_view> parts) override {
    if (ssl_ == nullptr) return kFailed;
    wantsRead_ = false;
    std::string joined;
    std::string_view data;
    size_t nonEmpty = 0;
    for (std::string_view p : parts) nonEmpty += p.empty() ? 0 : 1;
    if (nonEmpty == 1) {
      for (std::string_view p : parts) {
        if (!p.empty()) data = p;
      }
    } else {
      for (std::string_view p : parts) joined += p;
      data = joined;
    }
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
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return kFailed;
      wantsRead_ = err == SSL_ERROR_WANT_READ;
      // Bytes already accepted still count: if 20000 were taken before the session blocked, 20000
      // is returned and the next call starts after them.
      break;
    }
    return static_cast<ssize_t>(done);
  }

  bool wantsRead() const override { return wantsRead_; }

  void closing() override {
    if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
      ERR_clear_error();
      // Sends the close notice once and does not wait for the peer's.
      SSL_shutdown(ssl_);
    }
  }

  bool canLinger() const override { return false; }

 private:
  SSL* ssl_;
  bool wantsRead_ = false;
};
#endif

}  // namespace

int pollMillis(Clock::duration d) {
  // Rounding up keeps a remaining 0.4 ms from becoming a zero wait, which would make waitReady
  // spin. A deadline already passed gives 0, since poll takes a negative value as no limit.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

bool waitReady(int fd, short events, const WaitPolicy& policy) {
  // Fixed once, so that waits restarted after a signal do not extend the limit.
  const auto deadline = policy.timeout ? Clock::now() + *policy.timeout : Clock::time_point::max();
  pollfd fds[2] = {{fd, events, 0}, {policy.stopFd, POLLIN, 0}};
  while (true) {
    int wait = policy.timeout ? pollMillis(deadline - Clock::now()) : -1;
    int n = ::poll(fds, policy.stopFd >= 0 ? 2 : 1, wait);
    if (n < 0 && errno == EINTR) continue;
    // A stop wins even when fd is ready too. Without a stop descriptor the second entry is not
    // polled and its revents stays 0.
    if (n <= 0 || fds[1].revents != 0) return false;
    return (fds[0].revents & (POLLERR | POLLNVAL)) == 0;
  }
}

bool Transport::write(std::span<const std::string_view> parts, const WaitPolicy& policy) {
  std::array<std::string_view, 4> left{};
  size_t count = 0;
  for (std::string_view p : parts) {
    if (!p.empty() && count < left.size()) left[count++] = p;
  }
  size_t first = 0;
  while (first < count) {
    ssize_t n = send(std::span(left.data() + first, count - first));
    if (n < 0) return false;
    if (n == 0 && !waitReady(fd_, wantsRead() ? POLLIN : POLLOUT, policy)) return false;
    // Drops the parts sent whole and trims the one cut short: with parts of 5 and 10 bytes and 8
    // sent, the first goes and the second loses 3. After 0 nothing moves, so send is offered the
    // same bytes again.
    auto sent = static_cast<size_t>(n);
    while (first < count && sent >= left[first].size()) sent -= left[first++].size();
    if (first < count) left[first].remove_prefix(sent);
  }
  return true;
}

#ifdef VORNA_HTTP_SERVER_TLS

TlsContext::TlsContext(const TlsFiles& files) : ctx_(SSL_CTX_new(TLS_server_method())) {
  if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, files.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, files.privateKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    ERR_clear_error();
    // The destructor does not run when the constructor throws, so the context is freed here;
    // SSL_CTX_free accepts null.
    SSL_CTX_free(ctx_);
    throw Error("loading TLS certificate " + files.certificate.string() + " and key " +
                files.privateKey.string() + ": invalid or unreadable");
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<Transport> makeTransport(int fd, TlsContext* tls) {
  // If no session can be created, a transport is still returned, and its reads and sends then give
  // kFailed.
  if (tls != nullptr) return std::make_unique<TlsTransport>(fd, tls->ctx_);
  return std::make_unique<PlainTransport>(fd);
}

void releaseTlsThreadState() { OPENSSL_thread_stop(); }

#else

TlsContext::TlsContext(const TlsFiles&) {
  throw Error("serving TLS is not built into this program");
}

TlsContext::~TlsContext() = default;

std::unique_ptr<Transport> makeTransport(int fd, TlsContext*) {
  return std::make_unique<PlainTransport>(fd);
}

void releaseTlsThreadState() {}

#endif

}  // namespace vorna::net::detail
