// Many requests, releases and drains at once against the real dispatcher: afterwards the
// table, the queue and the state file agree and no issue has two slots.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

class DispatcherConcurrencyTest : public DispatcherE2ETest {};

TEST_F(DispatcherConcurrencyTest, ConcurrentCommentsAndReleasesLeaveOneConsistentState) {
  std::vector<std::unique_ptr<StandinSlot>> slots;
  std::vector<std::string> args;
  for (int i = 0; i < 5; ++i) {
    // The names s0 to s4 must match the ones the release requests build from random() % 5.
    slots.push_back(std::make_unique<StandinSlot>("s" + std::to_string(i)));
    args.insert(args.end(), {"--slot", slots.back()->flag()});
  }
  addIssues(40);
  start(args);

  std::atomic<int> comments{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index repeats each thread's sequence of requests on every run;
      // only the interleaving between threads varies.
      std::mt19937 random(t);
      for (int i = 0; i < 25; ++i) {
        // About a third of the iterations release a slot that may not be busy, so the reply is not
        // checked.
        if (random() % 3 == 0) {
          call("POST", "/slot/free", R"({"slot":"s)" + std::to_string(random() % 5) + R"("})");
          continue;
        }
        // Up to 200 comments fall on 40 issues, so the same issue keeps coming up while it may
        // already be assigned or queued.
        JsonRecord event = {{"event", "issue_comment"},
                            {"repo", "o/r"},
                            {"issue", 1 + random() % 40},
                            {"user", "ann"},
                            {"comment", "/claude step " + std::to_string(i)}};
        EXPECT_EQ(call("POST", "/wakeup", toJson(event)).status, 200);
        ++comments;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Let the last drains settle: the table stops changing once no drain is left running.
  std::string previous;
  // One snapshot proves nothing: previous starts empty, so success takes two equal reads in a row,
  // 200 ms apart after a change.
  ASSERT_TRUE(eventually([&] {
    std::string now = call("GET", "/slots").body + call("GET", "/queue").body;
    bool stable = now == previous;
    previous = now;
    if (!stable) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return stable;
  }));

  JsonMap table = parseJson(call("GET", "/slots").body);
  JsonMap queue = parseJson(call("GET", "/queue").body);
  JsonMap saved = parseJson(sandbox_.readFile(stateFile()));
  std::set<int64_t> busy;
  for (const auto& [name, slot] : table["slots"].items()) {
    if (slot["status"] == "busy") {
      // insert reports false in second when the issue is already present, which means two busy
      // slots hold it.
      EXPECT_TRUE(busy.insert(slot["assigned_issue"].get<int64_t>()).second) << name;
    }
    EXPECT_EQ(saved["slots"][name]["status"], slot["status"]) << name;
    // The default of 0 lets a slot without an issue match whether the field is absent or 0.
    EXPECT_EQ(saved["slots"][name].value("assigned_issue", 0), slot.value("assigned_issue", 0))
        << name;
  }
  EXPECT_EQ(table["queue_length"], queue.size());
  // A null saved queue counts as empty; otherwise the entries must match in order too.
  EXPECT_EQ(saved["queue"].is_null() ? JsonMap::array() : saved["queue"], queue);
  std::set<int64_t> queued;
  for (const auto& work : queue) {
    const int64_t issue = work["evt"]["issue"];
    EXPECT_TRUE(queued.insert(issue).second) << issue;
    EXPECT_FALSE(busy.contains(issue)) << issue;
  }
  // Every comment ended in exactly one routing outcome.
  int outcomes = 0;
  for (const std::string& line : logs()) {
    for (const char* prefix :
         {"dispatcher: assigned issue=", "dispatcher: routed follow-up",
          "dispatcher: queued issue=", "dispatcher: updated queued", "dispatcher: queue full"}) {
      // No prefix begins another, so a line adds at most one outcome.
      if (line.starts_with(prefix)) ++outcomes;
    }
    EXPECT_EQ(line.find("ThreadSanitizer"), std::string::npos) << line;
  }
  // A lost comment makes outcomes too low, one routed twice too high.
  EXPECT_EQ(outcomes, comments.load());
}

}  // namespace
}  // namespace vorna::testing
