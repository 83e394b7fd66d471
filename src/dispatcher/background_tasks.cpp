#include "dispatcher/background_tasks.h"

#include <thread>
#include <utility>

namespace vorna::dispatcher {

void BackgroundTasks::start(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    // Last touch of this object: a waiter may destroy it as soon as the lock is released.
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void BackgroundTasks::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace vorna::dispatcher
