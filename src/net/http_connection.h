#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/tls_client.h"

namespace vorna::net {

// The point in time a whole exchange must end by, or none; and the descriptor that, once
// readable, cancels the exchange (-1: none).
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(std::optional<std::chrono::milliseconds> budget, int cancelFd = -1);
  // The earlier of this deadline and `limit` from now; cancelled by the same descriptor.
  Deadline within(std::chrono::milliseconds limit) const;
  // Milliseconds left for poll (-1: no limit). Throws Timeout once the deadline has passed,
  // Cancelled once the exchange was cancelled.
  int pollTimeout() const;
  // When it passes; nullopt for none.
  std::optional<Clock::time_point> at() const { return at_; }
  int cancelFd() const { return cancelFd_; }
  bool cancelled() const;

 private:
  std::optional<Clock::time_point> at_;
  int cancelFd_ = -1;
};

// The exchange ended before its answer: it ran out of time (or, as Cancelled, its owner
// gave up on it). Either way it is not tried again on another connection.
class Timeout : public Error {
 public:
  Timeout() : Error("Timeout was reached") {}

 protected:
  explicit Timeout(const std::string& message) : Error(message) {}
};

class Cancelled : public Timeout {
 public:
  Cancelled() : Timeout("Operation was cancelled") {}
};

// Where bytes of a response come from: a connection, or memory in tests and fuzzing.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads what is there, waiting for at least one byte; 0 at end of stream.
  virtual size_t receive(char* buffer, size_t size, const Deadline& deadline) = 0;
  // All bytes received so far.
  virtual size_t receivedBytes() const = 0;
};

// One TCP connection (non-blocking, TCP_NODELAY), with TLS on top once started.
// Every failure throws vorna::Error with the reason alone (Timeout when out of time).
class Connection : public ByteSource {
 public:
  // After the first attempt of the first address family, the other family's first attempt
  // starts this much later (or at once when the first family has run out of addresses).
  static constexpr std::chrono::milliseconds kOtherFamilyDelay{200};

  // Resolves host (within the deadline) and connects to one of its addresses: those of the
  // first address's family in turn, the other family's in turn in parallel from
  // kOtherFamilyDelay on; each attempt gets its share of the time left for the addresses
  // still to try. `role` names the host in a resolution failure: "host" or "proxy".
  static std::unique_ptr<Connection> open(const std::string& host, int port, std::string_view role,
                                          const Deadline& deadline);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void startTls(const std::string& host, const TrustStore& trust, const Deadline& deadline);

  // Sends data. Returns false when it stopped early because the peer began to answer (or
  // closed) first, which leaves the connection unfit for another request.
  bool send(std::string_view data, const Deadline& deadline);
  size_t receive(char* buffer, size_t size, const Deadline& deadline) override;
  size_t receivedBytes() const override { return received_; }
  // All bytes handed to the socket (or to TLS) so far.
  size_t sentBytes() const { return sent_; }
  // For an idle connection: still open, and nothing unasked-for has arrived.
  bool stillIdle();

 private:
  explicit Connection(int fd) : fd_(fd) {}
  // Waits until the socket is ready for `wait` (kRead or kWrite); returns poll's revents.
  short await(IoWait wait, const Deadline& deadline, short alsoWatch = 0) const;

  int fd_;
  std::unique_ptr<TlsChannel> tls_;
  size_t received_ = 0;
  size_t sent_ = 0;
};

// Idle keep-alive connections shared by every client of the process, keyed by what they
// lead to (scheme, host, port, proxy, trust). Bounded in number; a connection idle for
// longer than kMaxIdle is closed instead of reused. Thread-safe.
class ConnectionPool {
 public:
  static constexpr size_t kMaxPerKey = 4;
  static constexpr size_t kMaxTotal = 32;
  static constexpr std::chrono::seconds kMaxIdle{30};

  static ConnectionPool& shared();

  // An idle connection for key that still looks usable, or null.
  std::unique_ptr<Connection> take(const std::string& key);
  void put(const std::string& key, std::unique_ptr<Connection> connection);

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Connection> connection;
    Deadline::Clock::time_point since;
  };

  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first
};

}  // namespace vorna::net
