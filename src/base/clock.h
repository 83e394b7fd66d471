#pragma once

#include <chrono>

#include "base/cancellation.h"

namespace vorna {

// Wall-clock time and waiting: the seam that lets tests run polling loops without real time.
struct Clock {
  virtual ~Clock();
  virtual std::chrono::system_clock::time_point now() = 0;
  // Waits for `duration`, or until `cancel` (when given) is cancelled; true when cancelled.
  virtual bool sleepFor(std::chrono::milliseconds duration,
                        const CancellationToken* cancel = nullptr) = 0;
};

class SystemClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() override;
  bool sleepFor(std::chrono::milliseconds duration, const CancellationToken* cancel) override;
};

}  // namespace vorna
