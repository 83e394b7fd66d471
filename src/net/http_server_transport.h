#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "net/http_server.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// How the server's connections move bytes: straight over the socket, or through TLS. This
// part is built twice, with TLS (for stand-ins and tests) and without (for the program).
namespace vorna::net::detail {

// How long a blocked read or write may wait for the socket.
struct WaitPolicy {
  std::optional<std::chrono::steady_clock::duration> timeout;  // per wait; none: no limit
  int stopFd = -1;  // give up once this is readable (-1: never)
};

// Milliseconds for poll(2), rounded up and clamped.
int pollMillis(std::chrono::steady_clock::duration d);

// Waits until `fd` is ready for `events`; false on time-out, stop or error.
bool waitReady(int fd, short events, const WaitPolicy& policy);

// A connection's socket (non-blocking), or a TLS session over it.
class Transport {
 public:
  static constexpr ssize_t kWouldBlock = -1;
  static constexpr ssize_t kFailed = -2;

  explicit Transport(int fd) : fd_(fd) {}
  virtual ~Transport() = default;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads what is there: a byte count (with `drained` set when nothing more is waiting),
  // 0 at the end of the stream, kWouldBlock or kFailed.
  virtual ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy& policy) = 0;
  // Sends what the socket takes now, without waiting: the number of bytes taken (0 when it
  // takes none; then wantsRead() tells whether TLS waits for the peer), or kFailed. A call
  // after 0 must offer the same bytes again (more may follow them).
  virtual ssize_t send(std::span<const std::string_view> parts) = 0;
  virtual bool wantsRead() const { return false; }
  // Sends all parts, waiting as the policy allows (for streams, which have threads of their
  // own).
  bool write(std::span<const std::string_view> parts, const WaitPolicy& policy);
  // Before the socket is closed.
  virtual void closing() {}
  // Whether the server may half-close the socket and drop what still arrives (only the
  // socket itself; a TLS session ends as a whole).
  virtual bool canLinger() const { return true; }
  int fd() const { return fd_; }

 protected:
  int fd_;
};

// The server's certificate and key, loaded once.
class TlsContext {
 public:
  // Throws vorna::Error when they cannot be loaded, or when TLS is not built in.
  explicit TlsContext(const TlsFiles& files);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend std::unique_ptr<Transport> makeTransport(int fd, TlsContext* tls);
  [[maybe_unused]] ssl_ctx_st* ctx_ = nullptr;  // unused in the build without TLS
};

// The transport of a freshly accepted socket; TLS when `tls` is set.
std::unique_ptr<Transport> makeTransport(int fd, TlsContext* tls);

// Frees what the TLS library keeps per thread (it would otherwise stay until the thread
// ends); the next TLS call on the thread sets it up again.
void releaseTlsThreadState();

}  // namespace vorna::net::detail
