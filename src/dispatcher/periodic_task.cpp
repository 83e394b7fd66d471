/*
 * Runs a callback on a timed background thread, with stopping_, guarded by mu_, as the signal to
 * end.
 */
#include "dispatcher/periodic_task.h"

#include <utility>

#include "sys/out_of_memory.h"

namespace vorna::dispatcher {

void PeriodicTask::start(std::chrono::milliseconds interval, std::function<void()> task) {
  thread_ = std::thread([this, interval, task = std::move(task)] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
      // Unlocked during the run so that stop() can set stopping_ meanwhile; the next wait then
      // ends at once.
      lock.unlock();
      sys::guardThread("a dispatcher background task", task);
      lock.lock();
    }
  });
}

void PeriodicTask::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vorna::dispatcher
