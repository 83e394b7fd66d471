#pragma once

namespace vorna {

// Marks the calling thread, for as long as the region lasts, as waiting on something outside
// it: a peer (a network call), a lock held by another request, a child process. Code that
// runs on a server's worker threads wraps such waits in it, so that the server can stand in
// another worker for the time instead of counting the wait as work; busy code never does.
// Nested regions count once. Threads no server watches pay one thread-local look.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

  // What a thread that wants to hear of its own waits installs (one per thread, or nullptr):
  // plain functions, called with `context`, on entering the outermost region and leaving it.
  struct Observer {
    void (*blocked)(void* context) = nullptr;
    void (*unblocked)(void* context) = nullptr;
    void* context = nullptr;
  };
  static void observe(const Observer* observer);
};

// A lock taken as a wait: uncontended it is taken at once; contended, the wait is a
// BlockingRegion.
template <class Mutex>
void lockWaiting(Mutex& mutex) {
  if (mutex.try_lock()) return;
  BlockingRegion waiting;
  mutex.lock();
}

}  // namespace vorna
