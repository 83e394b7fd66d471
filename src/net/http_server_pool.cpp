#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/blocking.h"
#include "net/http_server_state.h"
#include "sys/out_of_memory.h"

namespace vorna::net::detail {

namespace {

using std::chrono::milliseconds;

// A worker busy with one turn this long without having marked a wait is taken for waiting
// unmarked (a disk, a name lookup) and stood in for like a blocked one. Work on the CPU never
// takes this long per turn: a turn serves a few requests and reads at most 64 KiB.
constexpr auto kStuckAfter = milliseconds(1000);
// How often the accepting thread looks at the workers while any is busy.
constexpr auto kWatchEvery = milliseconds(100);
// Workers beyond the first ones end after this long without work.
constexpr auto kIdleWorkerExit = std::chrono::seconds(30);
// After an error reply the server stops sending and drops what the client still sends for
// up to this long before closing, so that the reply is not lost to a connection reset.
constexpr auto kLingerTime = milliseconds(2000);
// Out of descriptors, the listening socket stays readable: accepting pauses this long.
constexpr auto kAcceptPause = milliseconds(100);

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

}  // namespace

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

void ThreadCount::enter() {
  std::lock_guard lock(mu_);
  ++running_;
}

void ThreadCount::leave() {
  std::lock_guard lock(mu_);
  if (--running_ == 0) none_.notify_all();
}

bool ThreadCount::waitNone(Clock::duration timeout) {
  std::unique_lock lock(mu_);
  return none_.wait_for(lock, timeout, [&] { return running_ == 0; });
}

ServerState::~ServerState() {
  for (int fd : {epollFd, listenFd, stopFd, exitFd, monitorFd}) {
    if (fd >= 0) ::close(fd);
  }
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
    workerThreads->enter();
    try {
      std::thread([self = shared_from_this(), threads = workerThreads, slot]() mutable {
        sys::guardThread("an HTTP server worker", [&] { self->workerLoop(slot); });
        // The state goes first (with it, when the server object is gone, OpenSSL's context),
        // so that a stop() waiting for the workers finds them done with it.
        self.reset();
        threads->leave();
      }).detach();
    } catch (const std::exception&) {
      // No thread (or no memory for one) to be had: the workers already running serve.
      workerThreads->leave();
      workers.fetch_sub(1);
      claimed[slot].store(false);
      return;
    }
  }
}

void ServerState::standIn() {
  if (!stopping.load() && runnableWorkers() < baseWorkers) startWorkers(1);
}

namespace {

// Hears of the waits the worker's handlers mark (plain functions: no object whose type a
// checker must look up while the process may be out of descriptors).
struct WorkerWaits {
  WorkerWaits(ServerState& s, int n) : st(s), slot(n) {
    observer.context = this;
    observer.blocked = [](void* self) {
      auto& w = *static_cast<WorkerWaits*>(self);
      w.st.slotBlocked[w.slot].store(true);
      w.st.blocked.fetch_add(1);
      w.st.standIn();
    };
    observer.unblocked = [](void* self) {
      auto& w = *static_cast<WorkerWaits*>(self);
      w.st.blocked.fetch_sub(1);
      w.st.slotBlocked[w.slot].store(false);
    };
    BlockingRegion::observe(&observer);
  }
  ~WorkerWaits() { BlockingRegion::observe(nullptr); }
  WorkerWaits(const WorkerWaits&) = delete;
  WorkerWaits& operator=(const WorkerWaits&) = delete;

  ServerState& st;
  int slot;
  BlockingRegion::Observer observer;
};

}  // namespace

void ServerState::workerLoop(int slot) {
  blockSigpipe();
  WorkerWaits waits(*this, slot);
  const int idleExit = pollMillis(kIdleWorkerExit);
  while (true) {
    epoll_event ev{};
    idleWorkers.fetch_add(1);
    int n = epoll_wait(epollFd, &ev, 1, idleExit);
    idleWorkers.fetch_sub(1);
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
      next = onReady(c);
    } catch (const std::exception&) {
      // Out of memory or the like: this connection ends, serving goes on.
    }
    settle(c, next);
    releaseThreadState();
    busySince[slot].store(0);
    // Stand-ins leave as soon as the waits they stood in for are over.
    int count = workers.load();
    if (count - blocked.load() - stuck.load() > baseWorkers &&
        workers.compare_exchange_strong(count, count - 1)) {
      break;
    }
  }
  claimed[slot].store(false);
}

bool ServerState::arm(Connection& c, int op) {
  epoll_event ev{};
  // A connection with a reply pending waits to write, and reads nothing meanwhile (hang-ups
  // and errors are reported all the same).
  const bool writing = !c.pending.empty() && !c.transport->wantsRead();
  ev.events = (writing ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
  // A connection that yielded its turn with requests buffered goes on once replies can be
  // written again; a ready one goes to the back of the ready list.
  if (c.yielded) ev.events |= EPOLLOUT;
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
                                  std::min<Clock::duration>(kLingerTime, idleLimit()))
                            : idleLimit();
    // A request under way must be complete within the time-out of its first byte; a reply
    // must be taken within the time-out.
    auto from = (c.in.empty() && !c.head) || !c.pending.empty() ? Clock::now() : c.requestStart;
    c.deadline.store(ticks(from + wait));
    if (!stopping.load() && arm(c, EPOLL_CTL_MOD)) return;
  }
  leaveEpoll();
  closeConnection(c);
}

void ServerState::closeConnection(Connection& c) {
  if (std::function<void()> after = std::exchange(c.afterSent, nullptr)) {
    try {
      after();  // its reply could not be sent
    } catch (...) {
    }
  }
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
  // The TLS library keeps per-thread state (random generators, the error queue) that only the
  // end of a thread frees otherwise; a worker waiting for work, or a connection stop() saw
  // closed, leaves none behind.
  if (tls) releaseTlsThreadState();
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
  const int64_t stuckAfter = std::chrono::duration_cast<Clock::duration>(kStuckAfter).count();
  int busy = 0, unmarked = 0;
  for (int s = 0; s < kMaxWorkers; ++s) {
    if (!claimed[s].load()) continue;
    int64_t since = busySince[s].load();
    if (since != 0) ++busy;
    if (since != 0 && now - since >= stuckAfter && !slotBlocked[s].load()) ++unmarked;
  }
  // A busy worker is no reason to grow: more threads than CPUs only queue for them.
  stuck.store(unmarked);
  if (!stopping.load()) {
    if (int missing = baseWorkers - runnableWorkers(); missing > 0) startWorkers(missing);
  }
  return busy > 0;
}

ServerState::Accepted ServerState::acceptSome() {
  while (true) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd =
        accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return Accepted::kAll;
      // Out of descriptors or memory for now: the connection stays in the backlog, and the
      // listening socket readable, until some are free again.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        return Accepted::kPause;
      }
      return Accepted::kFailed;
    }
    int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    auto owned = std::make_unique<Connection>(addressText(addr), makeTransport(fd, tls.get()));
    Connection* c = owned.get();
    c->deadline.store(ticks(Clock::now() + idleLimit()));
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
  const auto sweepEvery =
      std::clamp<Clock::duration>(idleLimit() / 4, milliseconds(10), std::chrono::seconds(1));
  auto nextSweep = Clock::now() + sweepEvery;
  auto pausedUntil = Clock::time_point::min();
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
        busy ? std::chrono::duration_cast<Clock::duration>(kWatchEvery) : nextSweep - Clock::now();
    const bool paused = Clock::now() < pausedUntil;
    if (paused) wait = std::min<Clock::duration>(wait, pausedUntil - Clock::now());
    pollfd fds[3] = {{listenFd, static_cast<short>(paused ? 0 : POLLIN), 0},
                     {stopFd, POLLIN, 0},
                     {monitorFd, POLLIN, 0}};
    int n = ::poll(fds, 3, pollMillis(wait));
    dozing.store(false);
    if (n < 0 && errno != EINTR) failed = true;
    if (fds[1].revents != 0 || stopping.load()) break;
    if (fds[2].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(monitorFd, &count, sizeof count);
    }
    if ((fds[0].revents & POLLIN) != 0) {
      Accepted accepted = acceptSome();
      if (accepted == Accepted::kFailed) failed = true;
      if (accepted == Accepted::kPause) pausedUntil = Clock::now() + kAcceptPause;
    }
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

}  // namespace vorna::net::detail
