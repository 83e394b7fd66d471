#include "store/dispatcher_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/history_command.h"
#include "store/dispatcher_tables.h"
#include "store/schema.h"
#include "support/fakes.h"
#include "support/postgres_server.h"

namespace vorna::store {
namespace {

using namespace std::chrono_literals;
using dispatcher::DispatcherState;
using dispatcher::SlotConfig;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A dispatcher over the recording slot network whose store is a term on a real server.
class DispatcherStoreTest : public dispatcher::testing::DispatcherTest {
 protected:
  void SetUp() override {
    server_ = vorna::testing::PostgresServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << vorna::testing::PostgresServer::unavailable();
    target_ = server_->freshDatabase();
    db_ = std::make_unique<Connection>(target_);
    migrate(*db_);
    shared_ = std::make_shared<SharedConnection>(target_);
    network->addSlot("http://s1", "s1");
  }

  std::shared_ptr<dispatcher::Dispatcher> term(const Fence& fence, DispatcherState loaded = {}) {
    dispatcher::DispatcherConfig config = configFor({slot});
    config.seams.store = termStore(
        shared_, fence, std::move(loaded), [](const std::string&) {}, [this] { ++deposed_; });
    return make(std::move(config));
  }

  int commentsOnIssue(int issue) const {
    int n = 0;
    for (const auto& c : comments()) {
      if (c.path.find("/issues/" + std::to_string(issue) + "/") != std::string::npos) ++n;
    }
    return n;
  }

  const SlotConfig slot{"s1", "http://s1", "", ""};
  vorna::testing::PostgresServer* server_ = nullptr;
  std::string target_;
  std::unique_ptr<Connection> db_;
  std::shared_ptr<SharedConnection> shared_;
  std::atomic<int> deposed_{0};
};

TEST_F(DispatcherStoreTest, ATermSavesThroughTheSeamAndADeposedOneDeliversAndAcknowledgesNothing) {
  LeaderLease a({"o/r", "a", "http://a", 1000ms});
  const int64_t epochA = a.step(*db_).value();
  auto leader = term({"o/r", "a", epochA});

  wakeup(*leader, comment(1, "/claude fix the test"));
  EXPECT_EQ(intentsAt("http://s1"), std::vector<std::string>{"fix the test"});
  DispatcherState stored = loadDispatcherState(*db_, "o/r");
  EXPECT_EQ(stored.slots["s1"].status, "busy");
  EXPECT_EQ(stored.slots["s1"].assignedIssue, 1);
  EXPECT_FALSE(stored.slots["s1"].deliveryPending);

  // The lease runs out unrenewed (a paused process) and another process is elected.
  ASSERT_TRUE(eventually([&] {
    return db_->exec("SELECT expires_at <= clock_timestamp() FROM vorna_leader").boolean(0, 0);
  }));
  Connection rivalDb(target_);
  LeaderLease b({"o/r", "b", "http://b", 10000ms});
  const int64_t epochB = b.step(rivalDb).value();
  ASSERT_GT(epochB, epochA);

  // The old leader's writes are refused: the slot it frees stays busy in the store, and a new
  // request reaches no slot and no requester.
  const auto freed = post(*leader, "/slot/free", R"({"slot":"s1"})");
  EXPECT_EQ(freed.status, 503) << freed.body;
  EXPECT_GE(deposed_.load(), 1);
  const dispatcher::testing::Reply refused =
      post(*leader, "/wakeup", encodeWakeupEvent(comment(2, "/claude also this")));
  EXPECT_EQ(refused.status, 503) << refused.body;
  leader->waitForDrains();
  EXPECT_EQ(intentsAt("http://s1"), std::vector<std::string>{"fix the test"});
  EXPECT_EQ(commentsOnIssue(2), 0);
  stored = loadDispatcherState(*db_, "o/r");
  EXPECT_EQ(stored.slots["s1"].status, "busy");
  EXPECT_TRUE(stored.queue.empty());

  // The new leader's term starts from what the store holds and writes under its own epoch.
  auto next = term({"o/r", "b", epochB}, loadDispatcherState(rivalDb, "o/r"));
  next->load();
  EXPECT_EQ(next->slotsSnapshot().at("s1").assignedIssue, 1);
  EXPECT_EQ(post(*next, "/slot/free", R"({"slot":"s1"})").status, 200);
  EXPECT_EQ(loadDispatcherState(*db_, "o/r").slots["s1"].status, "free");
}

TEST_F(DispatcherStoreTest, TriggersCursorsAndHistoryAreKeptAndAReplayCrossesTerms) {
  LeaderLease a({"o/r", "a", "http://a", 1000ms});
  const int64_t epochA = a.step(*db_).value();
  std::vector<std::string> storeLog;
  std::unique_ptr<dispatcher::Store> store = termStore(
      shared_, {"o/r", "a", epochA}, {},
      [&storeLog](const std::string& line) { storeLog.push_back(line); }, [] {});

  dispatcher::TriggerRecord taken;
  taken.key = dispatcher::commentTriggerKey(41);
  taken.received = parseRfc3339("2024-05-01T10:00:00.123456789+02:00");
  taken.event = comment(1, "");
  taken.event.comment = std::string("/claude fix it") + '\0' + " (with a NUL)";
  EXPECT_TRUE(store->recordTrigger(taken));
  EXPECT_FALSE(store->recordTrigger(taken));  // one trigger, one outcome
  dispatcher::TriggerRecord other = taken;
  other.key = dispatcher::commentTriggerKey(42);
  other.received = parseRfc3339("2024-05-01T10:00:05Z");
  other.event = comment(2, "/claude second");
  EXPECT_TRUE(store->recordTrigger(other));
  dispatcher::TriggerRecord outcome = other;
  outcome.decided = parseRfc3339("2024-05-01T10:00:06Z");
  outcome.decision = "queued";
  outcome.reason = "queued: every slot is busy";
  store->finishTrigger(outcome);

  EXPECT_EQ(store->findTrigger(taken.key), std::optional(taken));  // nanoseconds, offset, NUL
  const auto finished = store->findTrigger(other.key);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(finished->finished);
  EXPECT_EQ(finished->decision, "queued");
  // Released, a finished trigger stays on record but no longer holds its key; an unfinished
  // one keeps it.
  store->releaseTrigger(taken.key);
  EXPECT_FALSE(store->recordTrigger(taken));
  store->releaseTrigger(other.key);
  EXPECT_EQ(store->findTrigger(other.key), std::nullopt);
  dispatcher::TriggerRecord again = other;
  again.received = parseRfc3339("2024-05-01T10:00:09Z");
  EXPECT_TRUE(store->recordTrigger(again));
  EXPECT_FALSE(store->recordTrigger(again));
  EXPECT_EQ(store->findTrigger(other.key), std::optional(again));
  dispatcher::TriggerRecord againDone = again;
  againDone.decided = again.received;
  againDone.decision = "assigned";
  store->finishTrigger(againDone);
  EXPECT_EQ(store->findTrigger(other.key)->decision, "assigned");
  EXPECT_EQ(store->unfinishedTriggers(), std::vector{taken});
  dispatcher::TriggerQuery byIssue;
  byIssue.issue = 2;
  EXPECT_EQ(store->triggers(byIssue).size(), 2u);  // the released one is still on record
  dispatcher::TriggerQuery newest;
  newest.limit = 1;
  ASSERT_EQ(store->triggers(newest).size(), 1u);
  EXPECT_EQ(store->triggers(newest)[0].received, again.received);
  dispatcher::TriggerQuery since;
  since.since = parseRfc3339("2024-05-01T08:00:01Z");  // after the first (10:00 +02:00)
  ASSERT_EQ(store->triggers(since).size(), 2u);

  // Enough triggers and decisions that their trims run (every hundred writes): none of the
  // unfinished is lost and every new one is kept.
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) {
    dispatcher::TriggerRecord more = other;
    more.key = dispatcher::commentTriggerKey(1000 + i);
    EXPECT_TRUE(store->recordTrigger(more));
    store->recordDecision({other.received, "queued", "more", "o/r", 2});
    keys.push_back(more.key);
  }
  for (const std::string& key : keys) EXPECT_TRUE(store->findTrigger(key)) << key;
  EXPECT_TRUE(store->findTrigger(taken.key));
  for (int i = 0; i < 100; ++i) {
    dispatcher::TriggerRecord done = other;
    done.key = keys[i];
    done.decision = "queued";
    store->finishTrigger(done);
  }
  EXPECT_EQ(db_->exec("SELECT count(*) FROM vorna_history").integer(0, 0), 100);
  EXPECT_EQ(storeLog, std::vector<std::string>{});  // the trims ran without a failure

  EXPECT_EQ(store->reconcileCursor("o/r"), std::nullopt);
  store->setReconcileCursor("o/r", taken.received);
  EXPECT_EQ(store->reconcileCursor("o/r"), std::optional(taken.received));
  store->recordDecision({taken.received, "assigned", "s1 took o/r#1", "o/r", 1});
  store->recordDecision({other.received, "queued", "o/r#2 waits", "o/r", 2});
  EXPECT_EQ(store->recentDecisions(1).size(), 1u);
  EXPECT_EQ(store->recentDecisions(2).front().kind, "assigned");  // oldest first
  store->recordWaiting("o/r", 2, other.received);
  EXPECT_EQ(store->waitingTimes().at({"o/r", 2}), other.received);
  store->recordWaiting("o/r", 2, std::nullopt);
  EXPECT_TRUE(store->waitingTimes().empty());
  EXPECT_EQ(store->loadSettings(), std::nullopt);
  const dispatcher::RoutingSettings paused{true, "upgrading the forge", taken.received};
  EXPECT_TRUE(store->saveSettings(paused));
  EXPECT_EQ(store->loadSettings(), std::optional(paused));

  // The trigger the first leader took but never routed (it died) is routed by the next one,
  // which starts paused as the first one was: the request waits in the queue.
  ASSERT_TRUE(eventually([&] {
    return db_->exec("SELECT expires_at <= clock_timestamp() FROM vorna_leader").boolean(0, 0);
  }));
  Connection rivalDb(target_);
  LeaderLease b({"o/r", "b", "http://b", 10000ms});
  const int64_t epochB = b.step(rivalDb).value();
  auto next = term({"o/r", "b", epochB}, loadDispatcherState(rivalDb, "o/r"));
  next->load();
  EXPECT_TRUE(next->statusView().paused);
  EXPECT_TRUE(intentsAt("http://s1").empty());
  ASSERT_EQ(next->queueSnapshot().size(), 1u);
  EXPECT_EQ(next->queueSnapshot()[0].evt.issue, 1);
  EXPECT_TRUE(store->unfinishedTriggers().empty());
  // The old term's writes beside the table are refused too.
  store->setReconcileCursor("o/r", other.received);
  EXPECT_EQ(store->reconcileCursor("o/r"), std::optional(taken.received));
  EXPECT_FALSE(store->saveSettings({}));
  EXPECT_EQ(store->loadSettings(), std::optional(paused));
}

// `dispatcher history --store` reads the triggers a term kept, of its repository only, and
// never shows the connection's password when it cannot connect.
TEST_F(DispatcherStoreTest, TheHistoryCommandReadsTheStoreOfOneRepository) {
  for (const std::string repo : {"o/r", "o/other"}) {
    LeaderLease lease({repo, "a", "http://a", 1000ms});
    const int64_t epoch = lease.step(*db_).value();
    std::unique_ptr<dispatcher::Store> store = termStore(
        shared_, {repo, "a", epoch}, {}, [](const std::string&) {}, [] {});
    dispatcher::TriggerRecord record;
    record.key = dispatcher::commentTriggerKey(repo == "o/r" ? 7 : 8);
    record.received = parseRfc3339("2024-05-01T10:00:00Z");
    record.event = comment(3, "/claude go");
    record.event.repo = repo;
    record.event.user = "ann";
    ASSERT_TRUE(store->recordTrigger(record));
    record.finished = true;
    record.decided = record.received;
    record.decision = "assigned";
    record.slot = "s1";
    store->finishTrigger(record);
  }
  vorna::testing::TestDeps t;
  dispatcher::runDispatcherHistory({.json = true, .store = target_, .repo = "o/r"}, t.deps());
  const JsonMap json = parseJson(t.out.str());
  ASSERT_EQ(json.size(), 1u) << t.out.str();
  EXPECT_EQ(json[0]["key"], "comment:7");
  EXPECT_EQ(json[0]["decision"], "assigned");
  EXPECT_EQ(json[0]["slot"], "s1");

  try {
    dispatcher::runDispatcherHistory(
        {.store = "postgresql://ann:hunter2@127.0.0.1:1/none?connect_timeout=2"}, t.deps());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("reading the history in the store: connecting to the database", 0), 0u)
        << what;
    EXPECT_EQ(what.find("hunter2"), std::string::npos) << what;
  }
}

}  // namespace
}  // namespace vorna::store
