#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vorna::dispatcher {

// One task run again and again on a thread of its own, `interval` after each run ended, until
// stop(), which wakes the wait at once and joins the thread (a run in progress ends first).
// No thread outlives the object.
class PeriodicTask {
 public:
  PeriodicTask() = default;
  ~PeriodicTask() { stop(); }
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // The first run comes `interval` after the start. Once only.
  void start(std::chrono::milliseconds interval, std::function<void()> task);
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorna::dispatcher
