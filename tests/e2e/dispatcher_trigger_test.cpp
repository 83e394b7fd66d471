// One trigger, one outcome: the relay's comment id keys every /claude comment, so a second
// delivery or an edit changes nothing; a trigger cut short by kill -9 is routed once at the
// next start; the decisions and waiting times, and `dispatcher history`, survive a restart.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "dispatcher/status_view.h"
#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

class DispatcherTriggerTest : public DispatcherE2ETest {
 protected:
  // A /claude comment made on the forge by ann; returns the forge's comment id.
  int64_t commentOnForge(int64_t issue, const std::string& text) {
    return forge_.addComment("o/r", issue,
                             {.id = 0, .author = "ann", .body = text, .createdAt = ""});
  }
  // The comment's event as the relay brings it, with the forge's comment id.
  static std::string eventOf(int64_t issue, const std::string& text, int64_t commentId) {
    return toJson(JsonRecord{{"event", "issue_comment"},
                             {"repo", "o/r"},
                             {"issue", issue},
                             {"title", "Issue " + std::to_string(issue)},
                             {"user", "ann"},
                             {"comment", text},
                             {"comment_id", commentId}});
  }

  static std::vector<int64_t> dispatchedIssues(const StandinSlot& slot) {
    std::vector<int64_t> out;
    for (const std::string& body : slot.events()) {
      JsonMap event = parseJson(body);
      if (event.value("event", "") == "dispatch") out.push_back(event.value("issue", int64_t{0}));
    }
    return out;
  }

  std::vector<std::string> dispatcherCommentsOn(int64_t issue) const {
    std::vector<std::string> out;
    for (const std::string& c : commentsOn(issue)) {
      if (!c.starts_with("ann: ")) out.push_back(c);
    }
    return out;
  }

  std::optional<sys::ExitStatus> end(int sig) {
    dispatcher_->signal(sig);
    return dispatcher_->waitExit(kDefaultWait);
  }

  void TearDown() override {
    a_.release();
    if (dispatcher_ && dispatcher_->running()) end(SIGKILL);
    if (post_.joinable()) post_.join();
  }

  StandinSlot a_{"a"};
  std::thread post_;
};

TEST_F(DispatcherTriggerTest, ASecondDeliveryAndAnEditChangeNothing) {
  addIssues(1);
  start({"--slot=" + a_.flag()});
  const int64_t id = commentOnForge(1, "/claude fix the build");
  relay_.setTwice(true);
  const auto deliveries = relay_.post(eventOf(1, "/claude fix the build", id));
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& d : deliveries) EXPECT_EQ(d.status, 200) << d.error;
  relay_.setTwice(false);

  // The author edits the comment; the relay brings the edit as a new event, same comment id.
  ASSERT_TRUE(forge_.editComment("o/r", id, "/claude fix the build and the docs"));
  postEvent(eventOf(1, "/claude fix the build and the docs", id));

  EXPECT_EQ(dispatchedIssues(a_), std::vector<int64_t>{1});
  EXPECT_EQ(dispatcherCommentsOn(1),
            std::vector<std::string>{
                "dispatcher-bot: Picked up by **a** — I'll get started on: fix the build"});
  const std::string taken = "dispatcher: trigger comment:" + std::to_string(id) +
                            " for issue=1 repo=o/r was taken before — nothing done";
  const auto lines = logs();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), taken), 2) << dispatcher_->err();

  // The audit trail: one line for the comment, beside the running dispatcher.
  const RunResult history =
      runVorna(sandbox_, {"dispatcher", "history", "--state-file", stateFile()});
  ASSERT_EQ(history.exitCode, 0) << history.err;
  const std::vector<std::string> rows = logLines(history.out);
  ASSERT_EQ(rows.size(), 2u) << history.out;  // the header and one trigger
  EXPECT_TRUE(rows[0].starts_with("TIME ")) << rows[0];
  std::vector<std::string> cells;
  std::istringstream row(rows[1]);
  for (std::string cell; row >> cell;) cells.push_back(cell);
  ASSERT_GE(cells.size(), 9u) << rows[1];
  EXPECT_EQ(std::vector<std::string>(cells.begin() + 2, cells.begin() + 9),
            (std::vector<std::string>{"relay", "comment:" + std::to_string(id), "o/r#1", "ann",
                                      "assigned", "a", "assigned:"}))
      << rows[1];
  const RunResult json =
      runVorna(sandbox_, {"dispatcher", "history", "--state-file", stateFile(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const JsonMap all = parseJson(json.out);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["event"]["comment"], "/claude fix the build");
  EXPECT_EQ(all[0]["slot"], "a");
}

// Killed while the trigger waits for the slot's answer (it is recorded, not yet routed): the
// next start routes it, once. Killed once the slot was asked to start it: not again.
TEST_F(DispatcherTriggerTest, AKillRightAfterTakingATriggerRoutesItOnceAfterTheRestart) {
  addIssues(2);
  start({"--slot=" + a_.flag()});
  const int64_t id = commentOnForge(1, "/claude fix it");
  a_.hold("/healthz");
  post_ = std::thread([&] { relay_.post(eventOf(1, "/claude fix it", id)); });
  ASSERT_TRUE(a_.waitUntilHeld());
  ASSERT_TRUE(end(SIGKILL).has_value());
  a_.release();
  post_.join();
  EXPECT_TRUE(dispatchedIssues(a_).empty());
  EXPECT_TRUE(dispatcherCommentsOn(1).empty());

  start({"--slot=" + a_.flag()});
  ASSERT_TRUE(waitForLog("dispatcher: load: routing trigger comment:" + std::to_string(id) +
                         " for issue=1 repo=o/r again: the dispatcher ended before it was routed"))
      << dispatcher_->err();
  ASSERT_TRUE(eventually([&] { return dispatcherCommentsOn(1).size() == 1; }));
  EXPECT_EQ(dispatchedIssues(a_), std::vector<int64_t>{1});
  // The relay (or reconciliation) bringing it again changes nothing.
  postEvent(eventOf(1, "/claude fix it", id));
  EXPECT_EQ(dispatchedIssues(a_), std::vector<int64_t>{1});
  EXPECT_EQ(dispatcherCommentsOn(1).size(), 1u);

  // The next one is killed while the slot is being asked to start it: busy with it on disk.
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  const int64_t second = commentOnForge(2, "/claude and this");
  a_.hold("/wakeup");
  post_ = std::thread([&] { relay_.post(eventOf(2, "/claude and this", second)); });
  ASSERT_TRUE(a_.waitUntilHeld());
  ASSERT_TRUE(end(SIGKILL).has_value());
  a_.release();
  post_.join();
  start({"--slot=" + a_.flag()});
  ASSERT_TRUE(waitForLog("dispatcher: load: trigger comment:" + std::to_string(second) +
                         " for issue=2 repo=o/r was assigned to a before the restart — not "
                         "routed again"))
      << dispatcher_->err();
  ASSERT_TRUE(waitForLog("dispatcher: listening on :"));
  EXPECT_EQ(dispatchedIssues(a_), (std::vector<int64_t>{1, 2}));
}

TEST_F(DispatcherTriggerTest, DecisionsAndWaitingTimesAfterARestartEqualThoseBefore) {
  addIssues(3);
  start({"--slot=" + a_.flag()});
  postComment(1, "/claude one");
  postComment(2, "/claude two");
  postComment(3, "/claude three");
  const dispatcher::StatusView before =
      dispatcher::decodeStatusView(call("GET", "/status.json").body);
  ASSERT_EQ(before.queue.size(), 2u);
  ASSERT_TRUE(before.queue[0].waitingSince.has_value());
  ASSERT_EQ(before.decisions.size(), 3u);
  ASSERT_TRUE(end(SIGTERM).has_value());

  start({"--slot=" + a_.flag()});
  ASSERT_TRUE(waitForLog("dispatcher: listening on :"));
  const dispatcher::StatusView after =
      dispatcher::decodeStatusView(call("GET", "/status.json").body);
  EXPECT_EQ(after.decisions, before.decisions);
  ASSERT_EQ(after.queue.size(), before.queue.size());
  for (size_t i = 0; i < after.queue.size(); ++i) {
    EXPECT_EQ(after.queue[i].waitingSince, before.queue[i].waitingSince) << i;
    EXPECT_EQ(after.queue[i].intent, before.queue[i].intent) << i;
  }
}

}  // namespace
}  // namespace vorna::testing
