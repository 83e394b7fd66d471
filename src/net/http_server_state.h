#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "net/http_server.h"
#include "net/http_server_transport.h"
#include "net/http_wire.h"

// The machinery behind HttpServer: connections, the worker pool and the accepting thread.
namespace vorna::net::detail {

using Clock = std::chrono::steady_clock;

// The pool has a base of as many workers as the process may use CPUs (at least two) and
// stands in one more for each worker that waits on something outside it (a BlockingRegion:
// a peer, a lock, a child), up to this many threads. Writes never hold a worker: what a
// client does not take waits on its connection.
constexpr int kMaxWorkers = 4096;
constexpr int64_t kOwned = INT64_MAX;  // the deadline of a connection a thread works on

inline int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

// "host:port", "[v6]:port".
std::string hostPort(const std::string& host, int port);
// Makes an eventfd readable.
void signalFd(int fd);
// The server's threads fail writes to vanished clients instead of taking SIGPIPE.
void blockSigpipe();

// What a worker does with a connection once it has served what arrived: wait for it again
// (to read, or to write while a reply is pending), close it, half-close it and drop what
// still arrives before closing (kLinger), or nothing (a stream thread took it over).
enum class Next { kRearm, kClose, kLinger, kHandedOff };

// What a connection received and has not consumed yet. Consuming only moves a start offset;
// the bytes before it go once per read (or when they are all consumed), so that a buffer of
// many pipelined requests is not moved once per request.
class InputBuffer {
 public:
  std::string_view view() const { return std::string_view(data_).substr(start_); }
  size_t size() const { return data_.size() - start_; }
  bool empty() const { return start_ == data_.size(); }
  void append(const char* bytes, size_t count) {
    compact();
    data_.append(bytes, count);
  }
  void consume(size_t count) {
    start_ += count;
    if (start_ == data_.size()) clear();
  }
  // Moves the first `count` bytes into `to` and consumes them.
  void take(size_t count, std::string& to) {
    if (start_ == 0 && count == data_.size()) {
      to.swap(data_);
      clear();
      return;
    }
    to.assign(data_, start_, count);
    consume(count);
  }
  void clear() {
    data_.clear();
    start_ = 0;
  }
  // An idle connection does not keep the memory of a large request.
  void trim(size_t keep) {
    if (empty() && data_.capacity() > keep) {
      clear();
      data_.shrink_to_fit();
    }
  }

 private:
  void compact() {
    if (start_ == 0) return;
    data_.erase(0, start_);
    start_ = 0;
  }

  std::string data_;
  size_t start_ = 0;
};

struct Connection {
  Connection(std::string remote, std::unique_ptr<Transport> t)
      : remoteAddress(std::move(remote)), transport(std::move(t)) {}
  int fd() const { return transport->fd(); }

  std::string remoteAddress;
  std::unique_ptr<Transport> transport;
  InputBuffer in;
  size_t searched = 0;  // how much of `in` was searched for the end of the head
  // Requests this connection may still be served in the current turn of a worker. A
  // connection whose turn ends with complete requests still buffered yields: it waits until
  // it can be written to (or sends more), behind the other ready connections.
  int turnLeft = 0;
  bool yielded = false;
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
  // The part of the replies the client has not taken yet. While there is some, the connection
  // waits for writability and reads no further requests.
  std::string pending;
  size_t pendingSent = 0;
  std::function<void()> afterSent;  // of the reply whose rest is pending
  Next afterDrain = Next::kRearm;   // kRearm (serve on), kClose or kLinger once it is out
};

// Counts running threads, so that one can wait for them to end; kept apart from the state
// those threads share, which the last of them may end.
class ThreadCount {
 public:
  void enter();
  void leave();
  // True when none is left within `timeout`.
  bool waitNone(Clock::duration timeout);

 private:
  std::mutex mu_;
  std::condition_variable none_;
  int running_ = 0;
};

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
  std::unique_ptr<TlsContext> tls;

  std::atomic<bool> stopping{false};
  std::atomic<size_t> connections{0};  // open connections
  std::atomic<int> streams{0};         // streamed replies running
  std::atomic<size_t> polled{0};       // open connections served through the epoll set

  // Workers: busySince per claimed slot (0 while waiting), so the accepting thread can see a
  // worker stuck in a wait nobody marked.
  std::atomic<int> workers{0};
  int baseWorkers = 2;
  std::array<std::atomic<bool>, kMaxWorkers> claimed{};
  std::array<std::atomic<int64_t>, kMaxWorkers> busySince{};
  std::array<std::atomic<bool>, kMaxWorkers> slotBlocked{};  // in a BlockingRegion
  std::atomic<bool> dozing{false};
  std::atomic<int> idleWorkers{0};  // waiting in epoll_wait
  // Workers in a BlockingRegion, and workers the accepting thread found busy with one turn
  // for so long that they must be waiting unmarked; both are stood in for.
  std::atomic<int> blocked{0};
  std::atomic<int> stuck{0};
  std::shared_ptr<ThreadCount> workerThreads = std::make_shared<ThreadCount>();

  std::mutex connectionsMu;  // the registry; a connection's socket is closed under it
  std::unordered_map<Connection*, std::unique_ptr<Connection>> registry;
  size_t sweptOpen = 0;  // connections stop() shut down that are not closed yet
  std::condition_variable sweptClosed;

  std::mutex lifecycleMu;  // start() and stop()
  std::mutex mu;
  std::condition_variable changed;  // listenEnded
  bool listenEnded = false;
  bool listenFailed = false;

  ~ServerState();

  WaitPolicy workerWait() const {
    if (!options.idleTimeout) return {std::nullopt, -1};
    return {*options.idleTimeout, -1};
  }
  // The idle time-out, or a span no connection lives to see when there is none.
  std::chrono::steady_clock::duration idleLimit() const {
    if (options.idleTimeout) return *options.idleTimeout;
    return std::chrono::hours(24 * 365 * 100);
  }

  // The pool and the accepting thread (http_server_pool.cpp).
  void startWorkers(int count);
  void workerLoop(int slot);
  // Workers that can run now (neither blocked nor stuck); the pool keeps baseWorkers of them.
  int runnableWorkers() const { return workers.load() - blocked.load() - stuck.load(); }
  void standIn();  // starts a worker when fewer than baseWorkers can run
  void acceptLoop();
  enum class Accepted { kAll, kPause, kFailed };
  Accepted acceptSome();
  bool watchWorkers();  // true while any worker is busy
  void sweep(bool stopped);
  // Hands the connection to the next worker that finds it readable (ADD or MOD).
  bool arm(Connection& c, int op);
  void leaveEpoll();
  void settle(Connection& c, Next next);
  void closeConnection(Connection& c);
  void releaseThreadState() const;

  // One connection's requests (http_server_connection.cpp).
  Next onReady(Connection& c);
  Next onReadable(Connection& c);
  Next onWritable(Connection& c);
  Next serveBuffered(Connection& c);
  Next respond(Connection& c, const ServerRequest& request, int minorVersion, bool keepAlive,
               bool unreadInput);
  Next refuse(Connection& c, int status);
  // Sends the parts as far as the socket takes them now; the rest waits in c.pending. Then
  // `next` (with afterSent run) once all is out. kClose when the client is gone.
  Next reply(Connection& c, std::span<const std::string_view> parts, Next next,
             std::function<void()> afterSent);
  Next finishReply(Connection& c);
  Next linger(Connection& c);
  Next startStream(Connection& c, ServerResponse reply, int minorVersion, bool headOnly);
};

}  // namespace vorna::net::detail
