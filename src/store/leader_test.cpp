/*
 * Exercises leader election and fenced writes against a real PostgreSQL database, with a separate
 * connection for each rival. Leases of one second are used where a test needs the expiry, and of
 * 30 seconds where a lease must outlast the test. Expiry is awaited by polling the leader row,
 * since the database's clock decides it. Fenced writes store a dispatcher state whose queued
 * intent names the writer, so loading it afterwards shows whose write took effect.
 */
#include "store/leader.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "store/dispatcher_tables.h"
#include "store/schema.h"
#include "support/postgres_server.h"
#include "support/test_util.h"

namespace vorna::store {
namespace {

using namespace std::chrono_literals;
using dispatcher::DispatcherState;

// Polls the condition until it holds or the bound passes; true when it held.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 10s) {
  // The steady clock keeps the bound right if the wall clock is changed. The condition is tested
  // before the deadline, so one that already holds succeeds whatever the bound.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The queue gets exactly one item, so tests can read the intent back with queue.at(0).
DispatcherState stateWithQueued(const std::string& intent) {
  DispatcherState state;
  state.slots["s1"].status = "free";
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = "o/r";
  evt.issue = 7;
  state.queue.push_back({evt, intent});
  return state;
}

class LeaderTest : public vorna::testing::PostgresTest {
 protected:
  void SetUp() override {
    PostgresTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the code
    // below would still run.
    if (IsSkipped()) return;
    target_ = server_->freshDatabase();
    Connection db(target_);
    migrate(db);
  }
  LeaderLease lease(const std::string& holder, std::chrono::milliseconds ttl,
                    const std::string& repo = "o/r") {
    // LeaderLease holds an atomic and can be neither copied nor moved. Returning the temporary
    // directly builds it in the caller's variable; a named local would not compile.
    return LeaderLease({repo, holder, "http://" + holder, ttl});
  }
  std::string target_;
};

TEST_F(LeaderTest, CandidatesAtOnceElectOneLeaderPerRepository) {
  constexpr int kCandidates = 4;
  const std::vector<std::string> repos = {"o/a", "o/b", "o/c", "o/d", "o/e"};
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<LeaderLease>> leases;
  for (int i = 0; i < kCandidates; ++i) {
    connections.push_back(std::make_unique<Connection>(target_));
  }
  for (const std::string& repo : repos) {
    SCOPED_TRACE(repo);
    // A lease is bound to one repository, so each round needs new ones, while the connections are
    // reused.
    leases.clear();
    for (int i = 0; i < kCandidates; ++i) {
      leases.push_back(std::make_unique<LeaderLease>(LeaderLease::Options{
          repo, "c" + std::to_string(i), "http://c" + std::to_string(i), 30s}));
    }
    // Each thread counts down and waits for the other three, so the four step() calls start close
    // together.
    std::latch start(kCandidates);
    std::vector<std::optional<int64_t>> won(kCandidates);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCandidates; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // its own element of won, which is read after the joins, so no lock is needed.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        won[i] = leases[i]->step(*connections[i]);
      });
    }
    for (std::thread& t : threads) t.join();
    int leaders = 0;
    int leader = -1;
    for (int i = 0; i < kCandidates; ++i) {
      if (won[i]) {
        ++leaders;
        leader = i;
      }
    }
    // The losers' inserts conflict with the winner's row, whose lease is live and whose holder
    // differs, so they return no row and step() gives nullopt.
    ASSERT_EQ(leaders, 1);
    std::optional<LeaderRow> row = currentLeader(*connections[0], repo);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->holder, "c" + std::to_string(leader));
    EXPECT_EQ(row->url, "http://c" + std::to_string(leader));
    EXPECT_EQ(row->epoch, *won[leader]);
    EXPECT_TRUE(row->current);
    // Before the expiry nobody takes over, and the leader keeps its epoch when it renews.
    for (int i = 0; i < kCandidates; ++i) {
      EXPECT_EQ(leases[i]->step(*connections[i]), won[i]) << i;
    }
  }
}

TEST_F(LeaderTest, AfterTheExpiryAnotherLeadsWithAHigherEpochAndTheOldLeaderIsFenced) {
  Connection dbA(target_), dbB(target_);
  LeaderLease a = lease("a", 1s), b = lease("b", 30s);
  const std::optional<int64_t> first = a.step(dbA);
  ASSERT_TRUE(first);
  EXPECT_FALSE(b.step(dbB));
  a.fencedTransaction(dbA, [&] { saveDispatcherState(dbA, "o/r", stateWithQueued("by a")); });

  // a stops renewing (paused); once its lease runs out on the database's clock it may write
  // nothing, even before anyone else is elected.
  ASSERT_TRUE(eventually([&] { return !currentLeader(dbB, "o/r")->current; }));
  // The row still names a with its epoch, so the holder and epoch check passes and the refusal
  // comes from the expiry check alone.
  std::string refused = testing::errorOf([&] {
    a.fencedTransaction(dbA, [&] { saveDispatcherState(dbA, "o/r", stateWithQueued("late")); });
  });
  EXPECT_EQ(refused, "fenced write refused: epoch " + std::to_string(*first) +
                         " of o/r is no longer the leader (its lease expired)");
  EXPECT_FALSE(a.epoch()) << "a deposed leader steps down on its first refused write";

  const std::optional<int64_t> second = b.step(dbB);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  b.fencedTransaction(dbB, [&] { saveDispatcherState(dbB, "o/r", stateWithQueued("by b")); });

  // The old leader, resuming with its old epoch, is refused and cannot renew.
  Fence stale{"o/r", "a", *first};
  // The fence is built by hand because the refusal above cleared a's epoch: its own
  // fencedTransaction would now fail as "not elected" without asking the database.
  try {
    fencedTransaction(dbA, stale,
                      [&] { saveDispatcherState(dbA, "o/r", stateWithQueued("stale")); });
    FAIL() << "a stale epoch wrote";
  } catch (const Error& e) {
    EXPECT_TRUE(isDeposed(e)) << e.what();
    EXPECT_FALSE(isConnectionLost(e));
  }
  // With no epoch held, a tries to take the row instead of renewing it, and b's 30 second lease
  // blocks that.
  EXPECT_FALSE(a.step(dbA));
  ASSERT_EQ(loadDispatcherState(dbA, "o/r").queue.at(0).intent, "by b");
}

TEST_F(LeaderTest, ATakeoverWaitsForTheFencedWriteInFlight) {
  // The observer is needed because dbA is inside the transaction and dbB will be blocked. Its
  // plain SELECT does not wait for the row lock.
  Connection dbA(target_), dbB(target_), observer(target_);
  LeaderLease a = lease("a", 1s), b = lease("b", 30s);
  const std::optional<int64_t> first = a.step(dbA);
  ASSERT_TRUE(first);
  std::optional<int64_t> second;
  std::thread rival;
  a.fencedTransaction(dbA, [&] {
    // The lease runs out while the write is under way: the rival must wait for it to commit
    // rather than become leader beside it.
    ASSERT_TRUE(eventually([&] { return !currentLeader(observer, "o/r")->current; }));
    // The rival blocks on the leader row, which stays locked until this transaction ends. Joining
    // it inside this callback would therefore never return.
    rival = std::thread([&] { second = b.step(dbB); });
    EXPECT_TRUE(eventually([&] {
      return observer
                 .exec("SELECT wait_event_type FROM pg_stat_activity WHERE pid = $1::integer",
                       {std::to_string(dbB.backendPid())})
                 .text(0, 0) == "Lock";
    })) << "the takeover did not wait for the leader row";
    // The fence is checked before the callback runs and not again at commit, so this write goes
    // through although the lease has expired meanwhile.
    saveDispatcherState(dbA, "o/r", stateWithQueued("in flight"));
  });
  // If the ASSERT in the callback fails, it leaves just the callback and no thread was started;
  // joining then would throw.
  if (rival.joinable()) rival.join();
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
  EXPECT_EQ(loadDispatcherState(observer, "o/r").queue.at(0).intent, "in flight");
  try {
    a.fencedTransaction(dbA, [] {});
    FAIL() << "the deposed leader wrote again";
  } catch (const Error& e) {
    EXPECT_TRUE(isDeposed(e)) << e.what();
  }
}

TEST_F(LeaderTest, AResignedLeaderIsFollowedAtOnce) {
  Connection dbA(target_), dbB(target_);
  LeaderLease a = lease("a", 30s), b = lease("b", 30s);
  const std::optional<int64_t> first = a.step(dbA);
  ASSERT_TRUE(first);
  // Resigning sets the expiry to the database's present time, and a takeover accepts an expiry
  // equal to or before now. So b wins on its first step, despite the 30 second lease.
  a.resign(dbA);
  EXPECT_FALSE(a.epoch());
  const std::optional<int64_t> second = b.step(dbB);
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
}

TEST_F(LeaderTest, ALeaderWhoseConnectionIsCutFailsItsNextWriteAndCarriesOnAfterReconnecting) {
  Connection db(target_), admin(server_->target());
  LeaderLease a = lease("a", 30s);
  const std::optional<int64_t> epoch = a.step(db);
  ASSERT_TRUE(epoch);
  admin.exec("SELECT pg_terminate_backend($1::integer)", {std::to_string(db.backendPid())});
  try {
    a.fencedTransaction(db, [&] { saveDispatcherState(db, "o/r", stateWithQueued("lost")); });
    FAIL() << "a write went through a terminated connection";
  } catch (const Error& e) {
    // A lost connection says nothing about who leads, so the error is not a deposition and
    // fencedTransaction leaves the epoch in place.
    EXPECT_TRUE(isConnectionLost(e)) << e.what();
    EXPECT_FALSE(isDeposed(e)) << e.what();
  }
  db.reconnect();
  // The lease is still its own: the same epoch writes after the reconnect.
  EXPECT_EQ(a.epoch(), epoch);
  a.fencedTransaction(db, [&] { saveDispatcherState(db, "o/r", stateWithQueued("after")); });
  EXPECT_EQ(loadDispatcherState(db, "o/r").queue.at(0).intent, "after");
  // The epoch is still held and the lease is current, so this step renews and keeps the number.
  EXPECT_EQ(a.step(db), epoch);

  // Cut during a renewal: the leadership ends there, since the renewal is unconfirmed. After the
  // reconnect it takes its own row back at once with a new epoch; the old one writes nothing.
  admin.exec("SELECT pg_terminate_backend($1::integer)", {std::to_string(db.backendPid())});
  try {
    a.step(db);
    FAIL() << "a renewal went through a terminated connection";
  } catch (const Error& e) {
    EXPECT_TRUE(isConnectionLost(e)) << e.what();
  }
  // Unlike a failed fenced write, any exception in step() clears the epoch.
  EXPECT_FALSE(a.epoch());
  db.reconnect();
  // The row has not expired, but the takeover also accepts a row with the same holder, and it
  // draws a new epoch from the sequence.
  const std::optional<int64_t> again = a.step(db);
  ASSERT_TRUE(again);
  EXPECT_GT(*again, *epoch);
  try {
    // The holder matches and the lease is current here, so the old epoch alone causes the refusal.
    fencedTransaction(db, Fence{"o/r", "a", *epoch}, [] {});
    FAIL() << "the old epoch wrote";
  } catch (const Error& e) {
    EXPECT_TRUE(isDeposed(e)) << e.what();
  }
}

}  // namespace
}  // namespace vorna::store
