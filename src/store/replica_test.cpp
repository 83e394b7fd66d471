#include "store/replica.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dispatcher/dispatcher_test_fixture.h"
#include "store/schema.h"
#include "support/postgres_server.h"

namespace vorna::store {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What a replica asked of its duties, with the term's dispatcher over the fixture's fakes.
class RecordingDuties : public LeaderDuties {
 public:
  explicit RecordingDuties(std::function<dispatcher::DispatcherConfig()> config)
      : config_(std::move(config)) {}
  std::shared_ptr<dispatcher::Dispatcher> newTerm(std::unique_ptr<dispatcher::Store> store,
                                                  int64_t epoch) override {
    dispatcher::DispatcherConfig config = config_();
    config.seams.store = std::move(store);
    config.seams.epoch = [epoch] { return epoch; };
    ++terms;
    return std::make_shared<dispatcher::Dispatcher>(std::move(config));
  }
  void registerWithRelay() override { ++registrations; }
  void startLoops(const std::shared_ptr<dispatcher::Dispatcher>&) override { ++chats; }
  void endTerm() override { ++ended; }
  void withdraw() override { ++withdrawn; }

  std::atomic<int> terms{0}, registrations{0}, chats{0}, ended{0}, withdrawn{0};

 private:
  std::function<dispatcher::DispatcherConfig()> config_;
};

class ReplicaTest : public dispatcher::testing::DispatcherTest {
 protected:
  void SetUp() override {
    server_ = vorna::testing::PostgresServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << vorna::testing::PostgresServer::unavailable();
    target_ = server_->freshDatabase();
    network->addSlot("http://s1", "s1");
  }

  std::unique_ptr<Replica> replica(const std::string& holder, RecordingDuties& duties) {
    return std::make_unique<Replica>(ReplicaOptions{.target = target_,
                                                    .repo = "o/r",
                                                    .holder = holder,
                                                    .url = "http://" + holder,
                                                    .selfUrl = "http://dispatcher",
                                                    .ttl = 3000ms,
                                                    .slots = {slot},
                                                    .queueLimit = dispatcher::kQueueLimit,
                                                    .taskDeadline = {},
                                                    .forgeWebUrl = "",
                                                    .dispatchSecret = "",
                                                    .forwardClient = network,
                                                    .metrics = nullptr,
                                                    .now = [] { return localNow(); },
                                                    .log =
                                                        [this](const std::string& line) {
                                                          std::lock_guard lock(linesMu_);
                                                          lines_.push_back(line);
                                                        }},
                                     duties);
  }
  std::function<dispatcher::DispatcherConfig()> config() {
    return [this] { return configFor({slot}); };
  }
  static net::ServerResponse request(Replica& r, const std::string& method, const std::string& path,
                                     const std::string& body = "") {
    net::ServerRequest request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.body = body;
    request.remoteAddress = "10.0.0.9:40000";
    return r.router().serve(request);
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(linesMu_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  const dispatcher::SlotConfig slot{"s1", "http://s1", "", ""};
  std::mutex linesMu_;
  std::vector<std::string> lines_;
  vorna::testing::PostgresServer* server_ = nullptr;
  std::string target_;
};

// A leader whose lease another process took (it was paused, say) finds out on its next
// write: it stops routing at once, its duties end, and it follows whoever leads now; the
// follower passes work to the leader it knows and answers 503 while it knows none.
TEST_F(ReplicaTest, ALeaderDeposedStepsDownOnItsNextWriteAndTheReplicasFollowTheNewLeader) {
  RecordingDuties dutiesA(config());
  RecordingDuties dutiesB(config());
  auto a = replica("a", dutiesA);
  a->start();
  ASSERT_TRUE(eventually([&] { return a->leadingEpoch() != 0; }));
  auto b = replica("b", dutiesB);
  b->start();
  ASSERT_TRUE(eventually([&] { return b->leadership().leaderHolder == "a"; }));
  EXPECT_EQ(b->leadingEpoch(), 0);
  EXPECT_EQ(dutiesA.registrations.load(), 1);
  EXPECT_EQ(dutiesA.chats.load(), 1);
  EXPECT_EQ(dutiesB.terms.load(), 0);

  // The follower passes work to the leader's own address, marked as passed on.
  network->reply("POST", "http://a/slot/free", 200, "");
  EXPECT_EQ(request(*b, "POST", "/slot/free", R"({"slot":"s1"})").status, 200);
  const auto passed = network->requests().back();
  EXPECT_EQ(passed.url, "http://a/slot/free");
  EXPECT_EQ(net::headerValue(passed.headers, std::string(kForwardedHeader)), "b");

  // Another process takes the row, as a takeover after an expiry would; its address was given
  // with a trailing slash.
  Connection db(target_);
  const int64_t epochA = a->leadingEpoch();
  db.exec(
      "UPDATE vorna_leader SET holder = 'intruder', url = 'http://intruder/',"
      " epoch = nextval('vorna_leader_epoch'), expires_at = clock_timestamp() + interval '1 hour'");
  const net::ServerResponse refused = request(*a, "POST", "/slot/free", R"({"slot":"s1"})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(a->leadingEpoch(), 0);  // by the time the refusal is answered
  EXPECT_TRUE(eventually([&] { return dutiesA.ended.load() == 1; }));
  EXPECT_TRUE(eventually([&] {
    return a->leadership().leaderHolder == "intruder" && b->leadership().leaderHolder == "intruder";
  }));
  network->reply("POST", "http://intruder/wakeup", 200, "");
  EXPECT_EQ(request(*a, "POST", "/wakeup", "{}").status, 200);  // passed to the new leader

  // The row given up, one of the two leads with a newer epoch; the other follows it.
  db.exec("UPDATE vorna_leader SET expires_at = clock_timestamp()");
  ASSERT_TRUE(eventually([&] { return a->leadingEpoch() != 0 || b->leadingEpoch() != 0; }));
  Replica& leader = a->leadingEpoch() != 0 ? *a : *b;
  Replica& follower = a->leadingEpoch() != 0 ? *b : *a;
  EXPECT_GT(leader.leadingEpoch(), epochA);
  EXPECT_TRUE(eventually([&] { return follower.leadership().epoch == leader.leadingEpoch(); }));

  // Stopping the leader ends its term, withdraws its registration and resigns: the row expires.
  RecordingDuties& leaderDuties = &leader == a.get() ? dutiesA : dutiesB;
  const int withdrawnBefore = leaderDuties.withdrawn.load();
  leader.stop();
  EXPECT_EQ(leaderDuties.withdrawn.load(), withdrawnBefore + 1);
  EXPECT_FALSE(db.exec("SELECT expires_at > clock_timestamp() FROM vorna_leader").boolean(0, 0));
  EXPECT_TRUE(eventually([&] { return follower.leadingEpoch() != 0; }));
}

// The leader's connections cut (the server ended their backends): it reconnects and renews the
// same epoch while its lease still runs, so it goes on leading in the same term and writes again.
TEST_F(ReplicaTest, ALeaderWhoseConnectionsAreCutReconnectsAndLeadsOnInTheSameTerm) {
  RecordingDuties duties(config());
  auto a = replica("a", duties);
  a->start();
  ASSERT_TRUE(eventually([&] { return a->leadingEpoch() != 0; }));
  const int64_t epoch = a->leadingEpoch();
  Connection db(target_);
  db.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(eventually([&] { return logged("dispatcher: store: "); }));
  EXPECT_TRUE(eventually([&] { return logged("dispatcher: the store answers again"); }));
  EXPECT_EQ(a->leadingEpoch(), epoch);
  EXPECT_EQ(duties.terms.load(), 1);
  EXPECT_EQ(request(*a, "POST", "/slot/free", R"({"slot":"s1"})").status, 200);
  EXPECT_EQ(db.exec("SELECT epoch FROM vorna_leader").integer(0, 0), epoch);
}

// A follower's connections, idle while another led, were ended by the server (a restart, say):
// its first read of the store and its takeover open them again at once, neither fails once.
TEST_F(ReplicaTest, AFollowerWhoseIdleConnectionsWereCutReadsAndTakesOverAtOnce) {
  RecordingDuties dutiesA(config());
  RecordingDuties dutiesB(config());
  auto a = replica("a", dutiesA);
  a->start();
  ASSERT_TRUE(eventually([&] { return a->leadingEpoch() != 0; }));
  auto b = replica("b", dutiesB);
  b->start();
  ASSERT_TRUE(eventually([&] { return b->leadership().leaderHolder == "a"; }));
  Connection db(target_);
  db.exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
      " WHERE datname = current_database() AND pid <> pg_backend_pid()");
  ASSERT_TRUE(eventually([&] { return logged("dispatcher: the store answers again"); }));
  EXPECT_EQ(request(*b, "GET", "/slots").status, 200);
  a->stop();
  ASSERT_TRUE(eventually([&] { return b->leadingEpoch() != 0; }));
  EXPECT_FALSE(logged("loading the state failed"));
  EXPECT_FALSE(logged("reading the store"));
}

// Without a leader known, work is answered 503 with Retry-After; a request that says it was
// passed on already is never passed on again.
TEST_F(ReplicaTest, AFollowerWithoutALeaderOrWithARequestPassedOnceAnswers503) {
  RecordingDuties duties(config());
  auto r = replica("a", duties);  // not started: it knows no leader
  for (const char* path : {"/wakeup", "/slot/free", "/slot/opened-pr", "/broadcast"}) {
    const net::ServerResponse answer = request(*r, "POST", path, "{}");
    EXPECT_EQ(answer.status, 503) << path;
    EXPECT_EQ(net::headerValue(answer.headers, "Retry-After"), "2") << path;
  }
  net::ServerRequest looped;
  looped.method = "POST";
  looped.path = "/wakeup";
  looped.headers = {{std::string(kForwardedHeader), "b"}};
  EXPECT_EQ(r->router().serve(looped).status, 503);
  EXPECT_TRUE(network->requests().empty());
  // The reads come from the store: an empty one shows the configured slot free.
  const net::ServerResponse slots = request(*r, "GET", "/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(parseJson(slots.body)["slots"]["s1"].value("status", ""), "free");
}

}  // namespace
}  // namespace vorna::store
