// The options of `dispatcher run` for a larger fleet: slot health known in advance, the
// operator's cancel and free, and a task deadline; each beside what happens without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

const char* const kQueuedText =
    "All slots are currently busy — your request has been queued and will be picked up when "
    "one becomes available.";

class DispatcherFleetTest : public DispatcherE2ETest {
 protected:
  DispatcherFleetTest() { addIssues(20); }

  bool logged(const std::string& part) const {
    const std::vector<std::string> lines = logs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }
  void stop() {
    dispatcher_->signal(SIGTERM);
    ASSERT_TRUE(dispatcher_->waitExit().has_value());
  }
};

// Slot a, first in the table, hangs on /healthz. With --probe-slots the background probe has
// found that out before the first request, so routing goes straight to b and never asks a;
// with b busy the next request is queued (not lost), and once a answers again the probe
// notices and a drain hands it the request. Without the option routing asks a first.
TEST_F(DispatcherFleetTest, ADeadSlotIsPassedOverOnlyWithSlotHealthAndComesBackWhenItAnswers) {
  {
    SCOPED_TRACE("without --probe-slots");
    StandinSlot a("a");
    StandinSlot b("b");
    a.stop();
    start({"--slot", a.flag(), "--slot", b.flag()});
    postComment(1, "/claude one");
    EXPECT_TRUE(logged("dispatcher: slot a identity check failed: healthz unreachable"));
    EXPECT_TRUE(logged("dispatcher: assigned issue=1 repo=o/r to slot=b"));
    EXPECT_FALSE(logged("passed over"));
    stop();
  }
  std::filesystem::remove(stateFile());
  SCOPED_TRACE("with --probe-slots");
  StandinSlot a("a");
  StandinSlot b("b");
  a.hold("/healthz");
  start({"--slot", a.flag(), "--slot", b.flag(), "--probe-slots"});
  EXPECT_TRUE(logged("dispatcher: probing every slot's /healthz every 2s"));
  postComment(2, "/claude two");
  EXPECT_EQ(b.events().size(), 1u);
  EXPECT_TRUE(logged("dispatcher: assigned issue=2 repo=o/r to slot=b"));
  EXPECT_FALSE(logged("slot a identity check failed"));  // routing never asked it
  postComment(3, "/claude three");
  EXPECT_EQ(commentsOn(3), std::vector<std::string>{std::string("dispatcher-bot: ") + kQueuedText});
  const JsonMap status = parseJson(call("GET", "/status.json").body);
  const std::string reason = status["decisions"][0]["reason"].get<std::string>();
  EXPECT_NE(reason.find("no slot could take o/r#3: a passed over: its last check failed"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(a.events().empty());
  a.release();
  EXPECT_TRUE(waitForLog("dispatcher: slot a answers again")) << dispatcher_->err();
  EXPECT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=a"));
  EXPECT_EQ(a.events().size(), 1u);
  EXPECT_FALSE(logged("slot a identity check failed"));
  stop();
}

}  // namespace
}  // namespace vorna::testing
