/*
 * Implements waiting in real time, through the token when one is given so that a cancel ends it
 * early.
 */
#include "base/clock.h"

#include <thread>

namespace vorna {

Clock::~Clock() = default;

std::chrono::system_clock::time_point SystemClock::now() {
  return std::chrono::system_clock::now();
}

bool SystemClock::sleepFor(std::chrono::milliseconds duration, const CancellationToken* cancel) {
  if (cancel) return cancel->waitFor(duration);
  std::this_thread::sleep_for(duration);
  return false;
}

}  // namespace vorna
