#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorna {

// A cancellation token that can be tested without waiting and waited on: the cancellable
// context of the services' background loops and of commands that run until a signal. Its
// descriptor lets code that waits in poll(2) (an HTTP exchange) wake up when it is cancelled.
class CancellationToken {
 public:
  CancellationToken();
  ~CancellationToken();
  CancellationToken(const CancellationToken&) = delete;
  CancellationToken& operator=(const CancellationToken&) = delete;

  void cancel();
  bool cancelled() const;
  // Waits until the token is cancelled or `timeout` has passed; true when cancelled.
  bool waitFor(std::chrono::milliseconds timeout) const;
  // Readable (POLLIN) once the token is cancelled, for as long as the token lives; -1 when the
  // system had no descriptor to give (then only cancelled() and waitFor() tell).
  int fd() const { return fd_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cancelled_;
  bool done_ = false;
  int fd_ = -1;
};

}  // namespace vorna
