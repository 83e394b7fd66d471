#include "net/http_connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace vorna::net {

namespace {

// Connecting alone gives up after this long even without a time-out, as curl does.
constexpr std::chrono::minutes kConnectLimit{5};

constexpr const char* kSendFailure = "Failure when sending data to the peer";
constexpr const char* kReceiveFailure = "Failure when receiving data from the peer";

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Deadline::Deadline(std::optional<std::chrono::milliseconds> budget) {
  if (budget) at_ = Clock::now() + *budget;
}

Deadline Deadline::within(std::chrono::milliseconds limit) const {
  Deadline bounded(std::nullopt);
  const Clock::time_point cap = Clock::now() + limit;
  bounded.at_ = at_ ? std::min(*at_, cap) : cap;
  return bounded;
}

int Deadline::pollTimeout() const {
  if (!at_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
  if (left <= 0) throw Timeout();
  return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

std::unique_ptr<Connection> Connection::open(const std::string& host, int port,
                                             std::string_view role, const Deadline& deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 ||
      found == nullptr) {
    throw Error("Could not resolve " + std::string(role) + ": " + host);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  const Deadline connectBy = deadline.within(kConnectLimit);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    std::unique_ptr<Connection> connection(new Connection(fd));
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return connection;
    if (errno != EINPROGRESS && errno != EINTR) continue;
    connection->await(IoWait::kWrite, connectBy);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
      return connection;
    }
  }
  throw Error("Couldn't connect to server");
}

Connection::~Connection() {
  tls_.reset();  // its goodbye still needs the socket
  ::close(fd_);
}

short Connection::await(IoWait wait, const Deadline& deadline, short alsoWatch) const {
  pollfd p{fd_, static_cast<short>((wait == IoWait::kRead ? POLLIN : POLLOUT) | alsoWatch), 0};
  for (;;) {
    int ready = ::poll(&p, 1, deadline.pollTimeout());
    if (ready > 0) return p.revents;
    if (ready == 0) throw Timeout();
    if (errno != EINTR) throw Error(kReceiveFailure);
  }
}

void Connection::startTls(const std::string& host, const TrustStore& trust,
                          const Deadline& deadline) {
  tls_ = std::make_unique<TlsChannel>(fd_, host, trust);
  for (IoWait wait = tls_->handshake(); wait != IoWait::kNone; wait = tls_->handshake()) {
    await(wait, deadline);
  }
}

bool Connection::send(std::string_view data, const Deadline& deadline) {
  size_t done = 0;
  while (done < data.size()) {
    (void)deadline.pollTimeout();
    if (tls_) {
      TlsChannel::Io io = tls_->write(data.data() + done, data.size() - done);
      done += io.bytes;
      if (io.wait != IoWait::kNone) await(io.wait, deadline);
      continue;
    }
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (wouldBlock(errno)) {
      // A peer that answers before it has read the whole request (a refusal of a large
      // body, say) may stop reading: go and read the answer instead.
      if ((await(IoWait::kWrite, deadline, POLLIN) & (POLLIN | POLLHUP | POLLERR)) != 0) {
        return false;
      }
    } else if (errno == EPIPE || errno == ECONNRESET) {
      return false;
    } else if (errno != EINTR) {
      throw Error(kSendFailure);
    }
  }
  return true;
}

size_t Connection::receive(char* buffer, size_t size, const Deadline& deadline) {
  for (;;) {
    (void)deadline.pollTimeout();  // a peer that never pauses still runs out of time
    if (tls_) {
      TlsChannel::Io io = tls_->read(buffer, size);
      if (io.wait == IoWait::kNone) {
        received_ += io.bytes;
        return io.bytes;
      }
      await(io.wait, deadline);
      continue;
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n >= 0) {
      received_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (wouldBlock(errno)) {
      await(IoWait::kRead, deadline);
    } else if (errno != EINTR) {
      throw Error(kReceiveFailure);
    }
  }
}

bool Connection::stillIdle() {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, 0);
  if (ready == 0) return true;
  if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  // Plain: the end of the stream or bytes nobody asked for. TLS may have housekeeping.
  return tls_ && tls_->stillIdle();
}

ConnectionPool& ConnectionPool::shared() {
  static ConnectionPool* const pool = new ConnectionPool;  // lives as long as the process
  return *pool;
}

std::unique_ptr<Connection> ConnectionPool::take(const std::string& key) {
  std::vector<std::unique_ptr<Connection>> discarded;  // closed after the lock is released
  for (;;) {
    std::unique_ptr<Connection> candidate;
    {
      std::lock_guard lock(mu_);
      const auto now = Deadline::Clock::now();
      while (!idle_.empty() && now - idle_.front().since > kMaxIdle) {
        discarded.push_back(std::move(idle_.front().connection));
        idle_.pop_front();
      }
      auto newest = std::find_if(idle_.rbegin(), idle_.rend(),
                                 [&](const Idle& idle) { return idle.key == key; });
      if (newest == idle_.rend()) return nullptr;
      candidate = std::move(newest->connection);
      idle_.erase(std::next(newest).base());
    }
    if (candidate->stillIdle()) return candidate;
    discarded.push_back(std::move(candidate));
  }
}

void ConnectionPool::put(const std::string& key, std::unique_ptr<Connection> connection) {
  std::vector<std::unique_ptr<Connection>> discarded;
  std::lock_guard lock(mu_);
  idle_.push_back({key, std::move(connection), Deadline::Clock::now()});
  auto sameKey = [&](const Idle& idle) { return idle.key == key; };
  if (static_cast<size_t>(std::count_if(idle_.begin(), idle_.end(), sameKey)) > kMaxPerKey) {
    auto oldest = std::find_if(idle_.begin(), idle_.end(), sameKey);
    discarded.push_back(std::move(oldest->connection));
    idle_.erase(oldest);
  }
  if (idle_.size() > kMaxTotal) {
    discarded.push_back(std::move(idle_.front().connection));
    idle_.pop_front();
  }
}

}  // namespace vorna::net
