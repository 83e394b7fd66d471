#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorna {

// A cancellation token that can be tested without waiting and waited on: the cancellable
// context of the services' background loops and of commands that run until a signal.
class CancellationToken {
 public:
  void cancel();
  bool cancelled() const;
  // Waits until the token is cancelled or `timeout` has passed; true when cancelled.
  bool waitFor(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cancelled_;
  bool done_ = false;
};

}  // namespace vorna
