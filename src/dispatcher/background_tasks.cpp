#include "dispatcher/background_tasks.h"

#include <algorithm>
#include <utility>

#include "sys/out_of_memory.h"

namespace vorna::dispatcher {

std::list<std::thread> BackgroundTasks::takeFinished() {
  std::list<std::thread> done;
  for (const std::thread::id id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) done.splice(done.end(), threads_, it);
  }
  finished_.clear();
  return done;
}

void BackgroundTasks::start(std::function<void()> task) {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done = takeFinished();
    // The task ends under the same lock, so it cannot be counted out before it is counted in.
    threads_.emplace_back([this, task = std::move(task)]() mutable {
      sys::guardThread("a dispatcher background task", task);
      task = nullptr;  // what it holds goes before the waiters are told
      std::lock_guard lock(mu_);
      finished_.push_back(std::this_thread::get_id());
      if (--running_ == 0) idle_.notify_all();
    });
    ++running_;
  }
  for (std::thread& t : done) t.join();
}

void BackgroundTasks::wait() {
  std::list<std::thread> all;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
    all = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  for (std::thread& t : all) t.join();
}

}  // namespace vorna::dispatcher
