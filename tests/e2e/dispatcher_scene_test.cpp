// The whole road of a request: the stand-in relay brings a forge comment to a real
// dispatcher, which hands it to one of two real wakeup listeners; the agent's one-shot
// commands report back.
#include <gtest/gtest.h>

#include <csignal>

#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

class DispatcherSceneTest : public DispatcherE2ETest {
 protected:
  DispatcherSceneTest() {
    forge_.addUser("tok-1", "slot-1-bot");
    addIssues(44, {7});
  }

  // `vorna agent wakeup` for one slot, registered with the relay for its own branch only.
  ServiceProcess startListener(const std::string& slot, int port) {
    ServiceProcess listener = startVorna(
        sandbox_,
        {"agent", "wakeup", "--branch", slot + "-work", "--repo", "o/r", "--relay", relay_.url(),
         "--slot", slot, "--port", std::to_string(port), "--url",
         "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--log-file", wakeupLog(slot)});
    // An EXPECT, since gtest's ASSERT macros need a function returning void. Waiting here means a
    // returned listener is ready for a dispatch.
    EXPECT_TRUE(listener.waitForOutput("wakeup listener ready on :" + std::to_string(port)))
        << listener.err();
    return listener;
  }
  std::string wakeupLog(const std::string& slot) const {
    return sandbox_.path("tmp/wakeup-" + slot + ".log").string();
  }
  // The dispatch intents in a slot's WAKEUP log, once there are `count` of them.
  std::vector<std::string> dispatchIntents(const std::string& slot, size_t count) {
    std::vector<std::string> intents;
    // The result is ignored on purpose: after a timeout the caller gets the intents found so far,
    // and its comparison shows what is missing.
    eventually([&] {
      // Each poll reads the whole log again, so without clearing, earlier intents would be counted
      // twice.
      intents.clear();
      std::string log = sandbox_.readFile(wakeupLog(slot));
      size_t start = 0;
      while (start < log.size()) {
        size_t end = log.find('\n', start);
        std::string line = log.substr(start, end - start);
        // For "WAKEUP {}\n" the newline is at 9 and start becomes 10, the size, which ends the
        // loop. Without a final newline, substr stops at the end of the text and start is set to
        // the size directly.
        start = end == std::string::npos ? log.size() : end + 1;
        if (!line.starts_with("WAKEUP ")) continue;
        // Skips the 7 characters of "WAKEUP ", leaving the JSON.
        JsonMap event = parseJson(line.substr(7));
        if (event.value("event", "") == "dispatch") intents.push_back(event.value("intent", ""));
      }
      return intents.size() >= count;
    });
    return intents;
  }
  // Turns {"done", "--slot", "slot-1"} into "agent done --slot slot-1 --dispatcher-url ..." and
  // returns the finished command's exit code and output.
  RunResult agent(std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    args.insert(args.end(), {"--dispatcher-url", selfURL()});
    return runVorna(sandbox_, args);
  }
};

TEST_F(DispatcherSceneTest, ACommentReachesASlotAndTheSlotReportsBack) {
  const int port1 = freePort();
  const int port2 = freePort();
  ServiceProcess slot1 = startListener("slot-1", port1);
  ServiceProcess slot2 = startListener("slot-2", port2);
  start({"--slot", "slot-1=http://127.0.0.1:" + std::to_string(port1), "--slot",
         "slot-2=http://127.0.0.1:" + std::to_string(port2), "--slot-token", "slot-1=tok-1"});
  // One registration per listener for its branch, plus the dispatcher's for the whole repository.
  // postComment() expects a single delivery, so a comment must match just the last of these.
  ASSERT_EQ(relay_.registrations().size(), 3u);

  postComment(42, "/claude fix the flaky test");
  EXPECT_EQ(dispatchIntents("slot-1", 1), std::vector<std::string>{"fix the flaky test"});
  const std::string firstLine = sandbox_.readFile(wakeupLog("slot-1"));
  // Comparing the whole file proves there was a single wakeup. It carries slot-1's token but no
  // room, as none was configured.
  EXPECT_EQ(firstLine, "WAKEUP {\"dispatcher_url\":\"" + selfURL() +
                           "\",\"event\":\"dispatch\",\"forgejo_token\":\"tok-1\",\"intent\":"
                           "\"fix the flaky test\",\"issue\":42,\"repo\":\"o/r\",\"title\":"
                           "\"Issue 42\",\"user\":\"ann\"}\n");
  EXPECT_EQ(commentsOn(42), std::vector<std::string>{
                                "slot-1-bot: Picked up by **slot-1** — I'll get started on: fix "
                                "the flaky test"});

  postComment(43, "/claude second");  // slot-2
  postComment(44, "/claude third");   // nobody free: queued
  EXPECT_EQ(dispatchIntents("slot-2", 1), std::vector<std::string>{"second"});
  EXPECT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], 1);

  // Reported while slot-1 still holds 42, so that the later comment on 7 can find its way back.
  RunResult opened = agent({"opened-pr", "7", "--slot", "slot-1"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "slot slot-1 recorded opened PR #7\n");
  RunResult done = agent({"done", "--slot", "slot-1"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot slot-1 marked free\n");
  // The queued request is drained to the slot that became free.
  EXPECT_EQ(dispatchIntents("slot-1", 2),
            (std::vector<std::string>{"fix the flaky test", "third"}));
  // The first comment is the queued notice. The pickup may follow the wakeup line by a moment, so
  // it is waited for before it is read.
  ASSERT_TRUE(eventually([&] { return commentsOn(44).size() == 2; }));
  EXPECT_EQ(commentsOn(44)[1], "slot-1-bot: Picked up by **slot-1** — I'll get started on: third");

  // Ends the work on 44, leaving slot-1 idle with an empty queue.
  ASSERT_EQ(agent({"done", "--slot", "slot-1"}).exitCode, 0);
  postComment(7, "/claude address the review");
  EXPECT_EQ(dispatchIntents("slot-1", 3),
            (std::vector<std::string>{"fix the flaky test", "third", "address the review"}));
  EXPECT_EQ(dispatchIntents("slot-2", 1), std::vector<std::string>{"second"});
  auto lines = logs();
  // slot-2 is still busy with 43, so slot-1 would be the one free choice anyway; this line proves
  // that ownership of the pull request decided.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: routed PR follow-up for issue=7 repo=o/r to PR-owner "
                      "slot=slot-1"),
            lines.end());
  EXPECT_EQ(commentsOn(7),
            std::vector<std::string>{"slot-1-bot: Picked up by **slot-1** — I'll get started on: "
                                     "address the review"});
}

}  // namespace
}  // namespace vorna::testing
