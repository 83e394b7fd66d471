#include "sys/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace vorna::sys {
namespace {

TEST(SignalsTest, BlockedTerminationSignalsWaitForTheWaiter) {
  sigset_t oldMask;
  pthread_sigmask(SIG_SETMASK, nullptr, &oldMask);
  blockTerminationSignals();
  // Sent to this thread only, so no other thread of the test process can take it.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(pthread_kill(pthread_self(), sig), 0);  // would end the process if not blocked
    EXPECT_EQ(waitForTerminationSignal(), sig);
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

}  // namespace
}  // namespace vorna::sys
