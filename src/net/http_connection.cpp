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
#include <condition_variable>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "sys/out_of_memory.h"

namespace vorna::net {

namespace {

// Connecting alone gives up after this long even without a time-out, as curl does.
constexpr std::chrono::minutes kConnectLimit{5};
// How often a cancellable exchange waiting for a name lookup looks whether it was cancelled.
constexpr std::chrono::milliseconds kCancelCheck{50};

constexpr const char* kSendFailure = "Failure when sending data to the peer";
constexpr const char* kReceiveFailure = "Failure when receiving data from the peer";

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Deadline::Deadline(std::optional<std::chrono::milliseconds> budget, int cancelFd)
    : cancelFd_(cancelFd) {
  if (budget) at_ = Clock::now() + *budget;
}

Deadline Deadline::within(std::chrono::milliseconds limit) const {
  Deadline bounded(std::nullopt, cancelFd_);
  const Clock::time_point cap = Clock::now() + limit;
  bounded.at_ = at_ ? std::min(*at_, cap) : cap;
  return bounded;
}

bool Deadline::cancelled() const {
  if (cancelFd_ < 0) return false;
  pollfd p{cancelFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

int Deadline::pollTimeout() const {
  if (cancelled()) throw Cancelled();
  if (!at_) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now()).count();
  if (left <= 0) throw Timeout();
  return static_cast<int>(std::min<decltype(left)>(left, INT_MAX));
}

namespace {

struct Address {
  sockaddr_storage addr{};
  socklen_t length = 0;
  int family = AF_UNSPEC;
};

// One getaddrinfo call, shared by the caller and the thread that makes it, so that a caller
// that stops waiting leaves the thread to finish on its own.
struct Lookup {
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  int rc = 0;
  std::vector<Address> addresses;
};

std::vector<Address> addressesOf(const addrinfo* found) {
  std::vector<Address> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address address;
    std::memcpy(&address.addr, a->ai_addr, a->ai_addrlen);
    address.length = a->ai_addrlen;
    address.family = a->ai_family;
    out.push_back(address);
  }
  return out;
}

int lookUp(const std::string& host, const std::string& service, int flags,
           std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc == 0) {
    out = addressesOf(found);
    ::freeaddrinfo(found);
  }
  return rc;
}

// The addresses of host, looked up within the deadline: an address literal at once, a name
// on a thread of its own (a resolver that never answers must not hold the caller past it).
std::vector<Address> resolve(const std::string& host, int port, std::string_view role,
                             const Deadline& deadline) {
  const std::string service = std::to_string(port);
  const Error failure("Could not resolve " + std::string(role) + ": " + host);
  std::vector<Address> addresses;
  if (lookUp(host, service, AI_NUMERICHOST, addresses) == 0) return addresses;
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, service] {
      sys::guardThread("a name lookup", [&] {
        std::vector<Address> found;
        int rc = lookUp(host, service, 0, found);
        std::lock_guard lock(lookup->mu);
        lookup->rc = rc;
        lookup->addresses = std::move(found);
        lookup->finished = true;
        lookup->done.notify_all();
      });
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: resolve here, unbounded.
    if (lookUp(host, service, 0, addresses) != 0 || addresses.empty()) throw failure;
    return addresses;
  }
  std::unique_lock lock(lookup->mu);
  const auto ready = [&] { return lookup->finished; };
  if (deadline.cancelFd() >= 0) {
    // Looked at now and then: the lookup cannot wake for it.
    while (!lookup->done.wait_for(lock, kCancelCheck, ready)) {
      if (deadline.cancelled()) throw Cancelled();
      if (std::optional<Deadline::Clock::time_point> at = deadline.at();
          at && Deadline::Clock::now() >= *at) {
        throw Timeout();
      }
    }
  } else if (std::optional<Deadline::Clock::time_point> at = deadline.at()) {
    if (!lookup->done.wait_until(lock, *at, ready)) throw Timeout();
  } else {
    lookup->done.wait(lock, ready);
  }
  if (lookup->rc != 0 || lookup->addresses.empty()) throw failure;
  return std::move(lookup->addresses);
}

// Connection attempts to the addresses of one family, one at a time.
struct Family {
  std::vector<const Address*> addresses;
  size_t next = 0;
  int fd = -1;  // the attempt in flight
  Deadline::Clock::time_point giveUpAt{};
  Deadline::Clock::time_point startAt{};

  bool exhausted() const { return fd < 0 && next == addresses.size(); }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Starts the family's next attempt (its share of the time left is the time left divided by
// the addresses still to try); false when none is left. A connect that fails at once moves
// on to the next address; one that succeeds at once is returned through `connected`.
bool startAttempt(Family& family, Deadline::Clock::time_point end, int& connected) {
  while (family.next < family.addresses.size()) {
    const Address& a = *family.addresses[family.next];
    const auto left = family.addresses.size() - family.next;
    ++family.next;
    int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.length) == 0) {
      connected = fd;
      return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
      ::close(fd);
      continue;
    }
    const auto now = Deadline::Clock::now();
    family.fd = fd;
    family.giveUpAt = now + (end - now) / static_cast<long>(left);
    return true;
  }
  return false;
}

// The first of the addresses to accept a connection (RFC 8305 in brief).
int connectAny(const std::vector<Address>& addresses, const Deadline& connectBy) {
  using Clock = Deadline::Clock;
  const Clock::time_point end = *connectBy.at();
  Family families[2];
  for (const Address& a : addresses) {
    families[a.family == addresses.front().family ? 0 : 1].addresses.push_back(&a);
  }
  const Clock::time_point start = Clock::now();
  families[0].startAt = start;
  families[1].startAt = start + Connection::kOtherFamilyDelay;
  struct Closer {
    Family* families;
    ~Closer() {
      families[0].drop();
      families[1].drop();
    }
  } closer{families};
  for (;;) {
    Clock::time_point now = Clock::now();
    // The other family need not wait once the first has nothing left to try.
    if (families[0].exhausted()) families[1].startAt = std::min(families[1].startAt, now);
    for (Family& f : families) {
      if (f.fd >= 0 || now < f.startAt) continue;
      int connected = -1;
      if (startAttempt(f, end, connected) && connected >= 0) return connected;
    }
    if (families[0].exhausted() && families[1].exhausted())
      throw Error("Couldn't connect to server");
    (void)connectBy.pollTimeout();  // Timeout once the time is up

    pollfd fds[3];
    Family* polled[2];
    nfds_t count = 0;
    Clock::time_point wake = end;
    for (Family& f : families) {
      if (f.fd >= 0) {
        fds[count] = {f.fd, POLLOUT, 0};
        polled[count++] = &f;
        wake = std::min(wake, f.giveUpAt);
      } else if (!f.exhausted() && f.startAt > now) {
        wake = std::min(wake, f.startAt);
      }
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const nfds_t watched = count;
    if (connectBy.cancelFd() >= 0) fds[count++] = {connectBy.cancelFd(), POLLIN, 0};
    int ready = ::poll(fds, count, static_cast<int>(std::clamp<decltype(wait)>(wait, 0, INT_MAX)));
    if (ready < 0 && errno != EINTR) throw Error("Couldn't connect to server");
    if (count > watched && fds[watched].revents != 0) throw Cancelled();
    count = watched;
    now = Clock::now();
    for (nfds_t i = 0; i < count; ++i) {
      Family& f = *polled[i];
      if (ready > 0 && fds[i].revents != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(f.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
          int fd = f.fd;
          f.fd = -1;
          return fd;
        }
        f.drop();
      } else if (now >= f.giveUpAt) {
        f.drop();  // this address had its share; the next one gets the rest
      }
    }
  }
}

}  // namespace

std::unique_ptr<Connection> Connection::open(const std::string& host, int port,
                                             std::string_view role, const Deadline& deadline) {
  const Deadline connectBy = deadline.within(kConnectLimit);
  std::vector<Address> addresses = resolve(host, port, role, connectBy);
  return std::unique_ptr<Connection>(new Connection(connectAny(addresses, connectBy)));
}

Connection::~Connection() {
  tls_.reset();  // its goodbye still needs the socket
  ::close(fd_);
}

short Connection::await(IoWait wait, const Deadline& deadline, short alsoWatch) const {
  pollfd p[2] = {
      {fd_, static_cast<short>((wait == IoWait::kRead ? POLLIN : POLLOUT) | alsoWatch), 0},
      {deadline.cancelFd(), POLLIN, 0}};
  const nfds_t count = deadline.cancelFd() >= 0 ? 2 : 1;
  for (;;) {
    int ready = ::poll(p, count, deadline.pollTimeout());
    if (ready > 0 && count == 2 && p[1].revents != 0) throw Cancelled();
    if (ready > 0) return p[0].revents;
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
      sent_ += io.bytes;
      if (io.wait != IoWait::kNone) await(io.wait, deadline);
      continue;
    }
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      sent_ += static_cast<size_t>(n);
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
