#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace vorna::dispatcher {

// Short tasks on threads of their own, so the caller does not wait for them; wait() (and the
// destructor) blocks until every started task has ended.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { wait(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start(std::function<void()> task);
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace vorna::dispatcher
