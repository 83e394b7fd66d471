#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace vorna::dispatcher {

// Short tasks on threads of their own, so the caller does not wait for them. Every thread is
// joined: finished ones by the next start(), the rest by wait() (and the destructor), which
// blocks until every started task has ended. No thread outlives the object.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { wait(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start(std::function<void()> task);
  void wait();

 private:
  // Joins the threads whose tasks have ended; called with `mu_` held, returns them to join.
  std::list<std::thread> takeFinished();

  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread::id> finished_;
};

}  // namespace vorna::dispatcher
