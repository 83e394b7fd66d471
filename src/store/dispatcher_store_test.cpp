#include "store/dispatcher_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dispatcher/dispatcher_test_fixture.h"
#include "store/dispatcher_tables.h"
#include "store/schema.h"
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

}  // namespace
}  // namespace vorna::store
