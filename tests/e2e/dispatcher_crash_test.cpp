// The dispatcher killed (kill -9) or stopped (SIGTERM) at the worst moments and started again
// on the same state file: nothing it acknowledged is lost, and no slot is handed two issues.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "dispatcher/state_json.h"
#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

using dispatcher::DispatcherState;

class DispatcherCrashTest : public DispatcherE2ETest {
 protected:
  // Stand-in slots under these names, all given to the dispatcher; returns the first.
  StandinSlot& withSlots(std::initializer_list<const char*> names,
                         StandinSlot::Options options = {}) {
    for (const char* name : names) slots_.push_back(std::make_unique<StandinSlot>(name, options));
    return *slots_[0];
  }
  std::vector<std::string> slotFlags() const {
    std::vector<std::string> flags;
    for (const auto& slot : slots_) flags.push_back("--slot=" + slot->flag());
    return flags;
  }
  void startAll() { start(slotFlags()); }

  // Ends the dispatcher with `sig` and waits for it to be gone.
  std::optional<sys::ExitStatus> end(int sig, std::chrono::milliseconds within = kDefaultWait) {
    dispatcher_->signal(sig);
    return dispatcher_->waitExit(within);
  }

  // The state file; an empty state before the first save.
  DispatcherState onDisk() const {
    if (!std::filesystem::exists(stateFile())) return {};
    return dispatcher::decodeDispatcherState(sandbox_.readFile(stateFile()));
  }
  static std::vector<int64_t> queued(const DispatcherState& state) {
    std::vector<int64_t> out;
    for (const auto& work : state.queue) out.push_back(work.evt.issue);
    return out;
  }

  // The issue comment as the relay brings it, posted on a thread of its own (the relay waits
  // for the dispatcher's answer); joinPosts() waits for every one.
  void commentLater(int64_t issue) {
    posts_.emplace_back([this, issue] {
      const auto deliveries =
          relay_.post(toJson(JsonRecord{{"event", "issue_comment"},
                                        {"repo", "o/r"},
                                        {"issue", issue},
                                        {"title", "Issue " + std::to_string(issue)},
                                        {"user", "ann"},
                                        {"comment", "/claude do " + std::to_string(issue)}}));
      if (deliveries.empty() || deliveries[0].status != 200) ++unanswered_;
    });
  }

  // Issues the forge saw acknowledged as picked up or queued.
  std::set<int64_t> acknowledged(int64_t upTo) const {
    std::set<int64_t> out;
    for (int64_t issue = 1; issue <= upTo; ++issue) {
      for (const std::string& c : commentsOn(issue)) {
        if (c.find("Picked up by") != std::string::npos ||
            c.find("has been queued") != std::string::npos ||
            c.find("already queued") != std::string::npos) {
          out.insert(issue);
        }
      }
    }
    return out;
  }

  // The issues of the dispatches a stand-in slot received from event `from` on.
  static std::vector<int64_t> dispatchedIssues(const StandinSlot& slot, size_t from = 0) {
    std::vector<int64_t> out;
    const std::vector<std::string> events = slot.events();
    for (size_t i = from; i < events.size(); ++i) {
      JsonMap event = parseJson(events[i]);
      if (event.value("event", "") == "dispatch") out.push_back(event.value("issue", int64_t{0}));
    }
    return out;
  }

  void joinPosts() {
    for (std::thread& t : posts_) t.join();
    posts_.clear();
  }
  // A test that stops early leaves no post waiting for a held slot or a live dispatcher.
  void TearDown() override {
    for (const auto& slot : slots_) slot->release();
    if (dispatcher_ && dispatcher_->running()) end(SIGKILL);
    joinPosts();
  }

  std::vector<std::unique_ptr<StandinSlot>> slots_;
  std::vector<std::thread> posts_;
  std::atomic<int> unanswered_{0};  // requests the dispatcher did not answer (it was ended)
};

TEST_F(DispatcherCrashTest, AQueuedRequestSurvivesAKillWhileADrainChecksItsSlot) {
  addIssues(4);
  StandinSlot& a = withSlots({"a", "b"});
  startAll();
  for (int64_t issue : {1, 2, 3}) postComment(issue, "/claude do " + std::to_string(issue));
  ASSERT_EQ(queued(onDisk()), std::vector<int64_t>{3});

  // a is freed; the drain takes issue 3 and waits for a's /healthz. Another request is queued
  // meanwhile, which saves the state, and then the dispatcher dies.
  a.hold("/healthz");
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  ASSERT_TRUE(a.waitUntilHeld());
  postComment(4, "/claude do 4");
  ASSERT_TRUE(end(SIGKILL).has_value());
  EXPECT_EQ(queued(onDisk()), (std::vector<int64_t>{3, 4}));

  a.release();
  startAll();
  ASSERT_TRUE(eventually([&] { return onDisk().slots.at("a").assignedIssue == 3; }))
      << dispatcher_->err();
  EXPECT_EQ(queued(onDisk()), std::vector<int64_t>{4});
  // The file says so before the slot hears of it.
  EXPECT_TRUE(eventually([&] { return dispatchedIssues(a).size() == 2; }));
  EXPECT_EQ(dispatchedIssues(a), (std::vector<int64_t>{1, 3}));
}

TEST_F(DispatcherCrashTest, AnAssignmentSurvivesAKillWhileTheSlotIsAskedToStart) {
  addIssues(2);
  StandinSlot& a = withSlots({"a"});
  startAll();
  a.hold("/wakeup");
  commentLater(1);
  ASSERT_TRUE(a.waitUntilHeld());
  // The slot is being asked to start: the file already says it works on issue 1.
  ASSERT_TRUE(onDisk().slots.contains("a"));
  EXPECT_EQ(onDisk().slots.at("a").status, "busy");
  EXPECT_EQ(onDisk().slots.at("a").assignedIssue, 1);
  ASSERT_TRUE(end(SIGKILL).has_value());
  a.release();
  joinPosts();

  startAll();
  ASSERT_TRUE(waitForLog("dispatcher: listening on :")) << dispatcher_->err();
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: load: restored slot a busy (issue=1 repo=o/r)"),
            lines.end())
      << dispatcher_->err();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: load: slot a may hold work it never received if the "
                      "dispatcher ended while delivering it; /slots shows it busy until the "
                      "slot is freed"),
            lines.end());
  // A new request waits instead of landing on the same slot.
  postComment(2, "/claude do 2");
  EXPECT_EQ(queued(onDisk()), std::vector<int64_t>{2});
  EXPECT_EQ(dispatchedIssues(a), std::vector<int64_t>{1});
}

TEST_F(DispatcherCrashTest, SigtermLetsTheRequestsInFlightFinishAndExitsCleanly) {
  addIssues(8);
  StandinSlot& a = withSlots({"a", "b"});
  startAll();
  a.hold("/wakeup");
  commentLater(1);
  ASSERT_TRUE(a.waitUntilHeld());
  for (int64_t issue = 2; issue <= 8; ++issue) commentLater(issue);
  // Let the others reach the dispatcher: they wait for the table behind issue 1's delivery.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  dispatcher_->signal(SIGTERM);
  ASSERT_TRUE(waitForLog("dispatcher: shutting down...")) << dispatcher_->err();
  a.release();
  const auto status = dispatcher_->waitExit(std::chrono::seconds(15));
  joinPosts();
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(status->success()) << dispatcher_->err();

  // Issue 1 was delivered and saved after the signal; everything acknowledged is on disk.
  const DispatcherState state = onDisk();
  EXPECT_EQ(state.slots.at("a").assignedIssue, 1);
  std::set<int64_t> held;
  for (const auto& [name, slot] : state.slots) held.insert(slot.assignedIssue);
  for (int64_t issue : queued(state)) held.insert(issue);
  for (int64_t issue : acknowledged(8)) EXPECT_TRUE(held.contains(issue)) << issue;
  EXPECT_TRUE(commentsOn(1).size() == 1u) << ::testing::PrintToString(commentsOn(1));
}

// Bursts of requests against slots that answer a little slowly, the dispatcher killed at a
// random moment of each and started again on the same state file.
TEST_F(DispatcherCrashTest, CrashCampaignLosesNothingAcknowledgedAndDoublesNothing) {
  constexpr int kTrials = 30;
  constexpr int kPerBurst = 3;
  addIssues(kTrials * kPerBurst);
  StandinSlot::Options slow;
  slow.answerAfter = std::chrono::milliseconds(15);
  withSlots({"a", "b", "c"}, slow);
  std::mt19937 random(20261215);
  std::set<int64_t> released;           // issues whose slot the test freed: legitimately gone
  std::map<std::string, size_t> since;  // per slot: its events from the last release on
  int64_t next = 1;
  int restartsWithQueue = 0, frees = 0, slotsBusy = 0;

  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    startAll();
    if (!onDisk().queue.empty()) ++restartsWithQueue;
    // Free one busy slot now and then, so that drains run too.
    if (trial % 3 == 2) {
      const DispatcherState state = onDisk();
      for (const auto& slot : slots_) {
        auto saved = state.slots.find(slot->name());
        if (saved == state.slots.end() || saved->second.status != "busy") continue;
        since[slot->name()] = slot->events().size();
        released.insert(saved->second.assignedIssue);
        ASSERT_EQ(call("POST", "/slot/free", toJson(JsonRecord{{"slot", slot->name()}})).status,
                  200);
        ++frees;
        break;
      }
    }
    for (int i = 0; i < kPerBurst; ++i) commentLater(next++);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(random)));
    ASSERT_TRUE(end(SIGKILL).has_value());
    joinPosts();

    // The file always parses.
    DispatcherState state;
    ASSERT_NO_THROW(state = onDisk());
    // Nothing queued twice, and nothing both queued and on a slot.
    std::set<int64_t> held;
    for (int64_t issue : queued(state)) EXPECT_TRUE(held.insert(issue).second) << issue;
    for (const auto& [name, slot] : state.slots) {
      if (slot.status != "busy") continue;
      ++slotsBusy;
      EXPECT_TRUE(held.insert(slot.assignedIssue).second) << name << " " << slot.assignedIssue;
    }
    // Every request acknowledged as picked up or queued is on a slot or in the queue.
    for (int64_t issue : acknowledged(next - 1)) {
      if (!released.contains(issue)) {
        EXPECT_TRUE(held.contains(issue)) << "acknowledged issue " << issue << " was lost";
      }
    }
    for (const auto& slot : slots_) {
      const std::vector<int64_t> issues = dispatchedIssues(*slot, since[slot->name()]);
      // No slot was handed a second issue while it held one...
      const std::set<int64_t> distinct(issues.begin(), issues.end());
      EXPECT_LE(distinct.size(), 1u) << slot->name() << ": " << ::testing::PrintToString(issues);
      // ...nor works on something the file has forgotten.
      if (!issues.empty()) {
        ASSERT_TRUE(state.slots.contains(slot->name())) << slot->name();
        EXPECT_EQ(state.slots.at(slot->name()).assignedIssue, issues.back()) << slot->name();
      }
    }
    if (HasFailure()) break;
  }
  std::printf(
      "crash campaign: %d kills during bursts of %d requests; %d requests left unanswered by "
      "the kill; %d restarts found queued work; %d slots freed to start drains; %d busy slots "
      "seen in the files\n",
      kTrials, kPerBurst, unanswered_.load(), restartsWithQueue, frees, slotsBusy);
}

}  // namespace
}  // namespace vorna::testing
