// Two dispatchers on one PostgreSQL store: one leads (registered with the relay, routing), the
// other answers from the store and passes work to it, and takes over when the leader dies or
// resigns.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "dispatcher_fixture.h"
#include "net/dispatch_signature.h"
#include "prometheus_text.h"
#include "store/postgres.h"
#include "store/schema.h"
#include "support/postgres_server.h"

namespace vorna::testing {
namespace {

using namespace std::chrono_literals;

// Waits until the condition holds or `bound` passes.
bool within(std::chrono::milliseconds bound, const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class DispatcherReplicasTest : public DispatcherE2ETest {
 protected:
  struct Replica {
    int port = freePort();
    std::optional<ServiceProcess> process;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool leads() const {
      return process->err().find("dispatcher: leading o/r with epoch") != std::string::npos;
    }
    // Its id in the store, from its start-up line.
    std::string holder() const {
      static const std::regex kLine(R"(dispatcher: store: replica (\S+) at )");
      std::smatch m;
      const std::string err = process->err();
      return std::regex_search(err, m, kLine) ? m[1].str() : "";
    }
  };

  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << PostgresServer::unavailable();
    target_ = server_->freshDatabase();
    addIssues(3);
  }

  void launch(Replica& r, std::chrono::seconds ttl, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"dispatcher",
                                     "run",
                                     "--repo",
                                     "o/r",
                                     "--relay",
                                     relay_.url(),
                                     "--forgejo-url",
                                     forge_.url(),
                                     "--listen",
                                     "127.0.0.1",
                                     "--port",
                                     std::to_string(r.port),
                                     "--self-url",
                                     r.url(),
                                     "--replica-url",
                                     r.url(),
                                     "--store",
                                     target_,
                                     "--lease-ttl",
                                     std::to_string(ttl.count()) + "s",
                                     "--slot=" + slot_.flag()};
    args.insert(args.end(), extra.begin(), extra.end());
    r.process.emplace(startVorna(sandbox_, args));
  }
  void waitServing(Replica& r) {
    ASSERT_TRUE(r.process->waitForPort(r.port)) << r.process->err();
    ASSERT_TRUE(eventually([&] { return !r.holder().empty(); })) << r.process->err();
  }

  static net::HttpResponse call(const Replica& r, const std::string& method,
                                const std::string& path,
                                std::optional<std::string> body = std::nullopt,
                                std::vector<net::HttpHeader> headers = {}) {
    net::HttpRequest request;
    request.method = method;
    request.url = r.url() + path;
    request.body = std::move(body);
    request.headers = std::move(headers);
    return net::HttpClient(std::chrono::seconds(30)).send(request);
  }
  static JsonMap getJson(const Replica& r, const std::string& path) {
    const net::HttpResponse response = call(r, "GET", path);
    if (response.status != 200) return JsonMap();
    return parseJson(response.body);
  }
  // What the follower `r` says of the leader.
  static std::string leaderSeenBy(const Replica& r) {
    const JsonMap status = getJson(r, "/status.json");
    if (!status.is_object() || !status.contains("leadership")) return "";
    return status["leadership"].value("leader_holder", "");
  }

  bool registered(const Replica& r) const {
    for (const AgentRegistration& reg : relay_.registrations()) {
      if (reg.url == r.url() + "/wakeup") return true;
    }
    return false;
  }

  // The intents of the dispatches the slot received.
  std::vector<std::string> intents() const {
    std::vector<std::string> out;
    for (const std::string& body : slot_.events()) {
      const JsonMap event = parseJson(body);
      if (event.value("event", "") == "dispatch") out.push_back(event.value("intent", ""));
    }
    return out;
  }

  // The comment as the relay brings it to every registration; true when `r` took it.
  bool commentReaches(const Replica& r, int64_t issue, const std::string& text) {
    const auto deliveries =
        relay_.post(toJson(JsonRecord{{"event", "issue_comment"},
                                      {"repo", "o/r"},
                                      {"issue", issue},
                                      {"title", "Issue " + std::to_string(issue)},
                                      {"user", "ann"},
                                      {"comment", text}}));
    for (const auto& d : deliveries) {
      if (d.url == r.url() + "/wakeup" && d.status == 200) return true;
    }
    return false;
  }

  int64_t storedEpoch() {
    store::Connection db(target_);
    return db.exec("SELECT epoch FROM vorna_leader WHERE repo = 'o/r'").integer(0, 0);
  }

  PostgresServer* server_ = nullptr;
  std::string target_;
  StandinSlot slot_{"a"};
};

TEST_F(DispatcherReplicasTest, TwoStartedAtOnceElectOneLeaderAndTheFollowerServesAndPassesWorkOn) {
  Replica first;
  Replica second;
  launch(first, 10s);
  launch(second, 10s);
  waitServing(first);
  waitServing(second);
  ASSERT_TRUE(eventually([&] { return first.leads() || second.leads(); }))
      << first.process->err() << second.process->err();
  Replica& leader = first.leads() ? first : second;
  Replica& follower = first.leads() ? second : first;
  ASSERT_TRUE(eventually([&] { return leaderSeenBy(follower) == leader.holder(); }))
      << follower.process->err();
  EXPECT_FALSE(follower.leads()) << follower.process->err();
  {
    store::Connection db(target_);
    EXPECT_EQ(db.exec("SELECT count(*) FROM vorna_schema_version").integer(0, 0),
              store::latestSchemaVersion());
    EXPECT_EQ(db.exec("SELECT holder FROM vorna_leader").text(0, 0), leader.holder());
  }
  ASSERT_TRUE(eventually([&] { return registered(leader); }));
  EXPECT_FALSE(registered(follower));

  ASSERT_TRUE(commentReaches(leader, 1, "/claude fix the flaky test"));
  EXPECT_EQ(intents(), std::vector<std::string>{"fix the flaky test"});
  ASSERT_TRUE(commentReaches(leader, 2, "/claude then the docs"));

  // The follower reads what the leader saved.
  ASSERT_TRUE(eventually([&] {
    const JsonMap slots = getJson(follower, "/slots");
    return slots.is_object() && slots["slots"]["a"].value("status", "") == "busy" &&
           slots["slots"]["a"].value("assigned_issue", 0) == 1 && slots["queue_length"] == 1;
  })) << call(follower, "GET", "/slots").body;
  const JsonMap queue = getJson(follower, "/queue");
  ASSERT_TRUE(queue.is_array() && queue.size() == 1) << queue.dump();
  EXPECT_EQ(queue[0]["evt"].value("issue", 0), 2);
  const JsonMap status = getJson(follower, "/status.json");
  EXPECT_EQ(status["leadership"].value("role", ""), "follower");
  const RunResult table = runVorna(sandbox_, {"dispatcher", "status", "--url", follower.url()});
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("LEADER\nHOLDER"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(leader.holder() + "  " + leader.url()), std::string::npos) << table.out;
  EXPECT_EQ(status["leadership"]["replicas"].size(), 2u) << status.dump();
  EXPECT_EQ(status["decisions"].size(), 2u) << status.dump();  // the leader's, from the store

  // Each writes its own metrics, every family once: who leads, in which epoch.
  for (const Replica* r : {&leader, &follower}) {
    const std::string text = call(*r, "GET", "/metrics").body;
    std::set<std::string> families;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("# TYPE ")) {
        EXPECT_TRUE(families.insert(line).second) << line;
      }
    }
    const ScrapedMetrics m = parsePrometheusText(sandbox_, text);
    EXPECT_EQ(m.at("vorna_dispatcher_leader"), r == &leader ? 1 : 0);
    EXPECT_EQ(m.at("vorna_dispatcher_epoch"), r == &leader ? storedEpoch() : 0);
    EXPECT_EQ(m.samples.contains("vorna_dispatcher_queue_depth"), r == &leader);
  }

  // "agent done" sent to the follower reaches the leader, which hands the slot the next request.
  const net::HttpResponse done = call(follower, "POST", "/slot/free", R"({"slot":"a"})");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(eventually([&] { return intents().size() == 2; })) << leader.process->err();
  EXPECT_EQ(intents().back(), "then the docs");

  // A request that says it was passed on already is not passed on again.
  const net::HttpResponse looped =
      call(follower, "POST", "/slot/free", R"({"slot":"a"})", {{"X-Vorna-Forwarded", "someone"}});
  EXPECT_EQ(looped.status, 503);
  EXPECT_FALSE(looped.header("Retry-After").empty());
  EXPECT_EQ(intents().size(), 2u);
}

TEST_F(DispatcherReplicasTest, ALeaderKilledIsReplacedWithinItsLeaseAndTheNewLeaderRoutes) {
  constexpr auto kTtl = 2s;
  Replica first;
  Replica second;
  launch(first, kTtl);
  waitServing(first);
  ASSERT_TRUE(eventually([&] { return first.leads(); })) << first.process->err();
  launch(second, kTtl);
  waitServing(second);
  ASSERT_TRUE(eventually([&] { return leaderSeenBy(second) == first.holder(); }));
  const int64_t firstEpoch = storedEpoch();
  ASSERT_TRUE(commentReaches(first, 1, "/claude fix it"));
  ASSERT_TRUE(commentReaches(first, 2, "/claude and this"));  // queued: the one slot is busy

  first.process->signal(SIGKILL);
  ASSERT_TRUE(first.process->waitExit());
  // The lease runs out unrenewed; the follower takes over (a generous margin for a loaded
  // machine: what is shown here is the takeover, not its speed).
  EXPECT_TRUE(within(kTtl + 8s, [&] { return second.leads(); })) << second.process->err();
  EXPECT_GT(storedEpoch(), firstEpoch);
  EXPECT_TRUE(eventually([&] { return registered(second); }));

  // It starts from the store: the slot busy with issue 1, issue 2 waiting.
  const net::HttpResponse done = call(second, "POST", "/slot/free", R"({"slot":"a"})");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_TRUE(eventually([&] { return intents().size() == 2; })) << second.process->err();
  EXPECT_EQ(intents(), (std::vector<std::string>{"fix it", "and this"}));
  EXPECT_TRUE(commentReaches(second, 3, "/claude one more"));
  EXPECT_TRUE(eventually([&] {
    const JsonMap queue = getJson(second, "/queue");
    return queue.is_array() && queue.size() == 1 && queue[0]["evt"].value("issue", 0) == 3;
  }));
}

// A /claude comment made while no replica led (the relay had nobody to deliver it to) is found
// by the new leader's reconciliation, which runs at its takeover.
TEST_F(DispatcherReplicasTest, TheNewLeaderReconcilesWhatNobodyTookWhileThereWasNone) {
  constexpr auto kTtl = 2s;
  Replica first;
  Replica second;
  const std::vector<std::string> reconciling = {"--reconcile-interval", "1h"};
  launch(first, kTtl, reconciling);
  waitServing(first);
  ASSERT_TRUE(eventually([&] { return first.leads(); })) << first.process->err();
  ASSERT_TRUE(eventually([&] { return getJson(first, "/status.json")["reconcile"].is_object(); }));
  launch(second, kTtl, reconciling);
  waitServing(second);
  ASSERT_TRUE(eventually([&] { return leaderSeenBy(second) == first.holder(); }));
  // Its first run is over (it set the cursor) before the leader dies.
  ASSERT_TRUE(eventually(
      [&] { return getJson(first, "/status.json")["reconcile"]["last_run"].is_string(); }));

  first.process->signal(SIGKILL);
  ASSERT_TRUE(first.process->waitExit());
  forge_.addComment("o/r", 1, {0, "ann", "/claude recover me", ""});
  EXPECT_TRUE(within(kTtl + 8s, [&] { return second.leads(); })) << second.process->err();
  EXPECT_TRUE(eventually([&] { return intents() == std::vector<std::string>{"recover me"}; }))
      << second.process->err();
}

TEST_F(DispatcherReplicasTest, ALeaderStoppedWithSigtermResignsAndTheFollowerTakesOverAtOnce) {
  // A lease far longer than the wait below: the takeover comes from the resignation.
  constexpr auto kTtl = 60s;
  Replica first;
  Replica second;
  launch(first, kTtl);
  waitServing(first);
  ASSERT_TRUE(eventually([&] { return first.leads() && registered(first); }))
      << first.process->err();
  launch(second, kTtl);
  waitServing(second);
  ASSERT_TRUE(eventually([&] { return leaderSeenBy(second) == first.holder(); }));

  first.process->signal(SIGTERM);
  const auto exited = first.process->waitExit();
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->code, 0) << first.process->err();
  EXPECT_NE(first.process->err().find("dispatcher: resigned the leader lease"), std::string::npos)
      << first.process->err();
  EXPECT_TRUE(within(20s, [&] { return second.leads() && registered(second); }))
      << second.process->err();
  EXPECT_FALSE(registered(first));
  // The old leader withdrew its registration before the new one registered.
  const auto calls = relay_.registerCalls();
  const auto at = [&](const std::string& method, const Replica& r) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].method == method && calls[i].registration.url == r.url() + "/wakeup") return i;
    }
    return calls.size();
  };
  EXPECT_LT(at("DELETE", first), at("POST", second));
  EXPECT_TRUE(commentReaches(second, 1, "/claude go"));
  EXPECT_EQ(intents(), std::vector<std::string>{"go"});
}

// A database that stops answering while its connections stay up (the kernel still acknowledges
// them), with the default lease: a follower's view answers instead of waiting for the server,
// and SIGTERM ends both replicas within the dispatcher's shutdown bound (11 s).
TEST_F(DispatcherReplicasTest, WithTheDatabaseStoppedAViewAnswersAndSigtermEndsBothReplicas) {
  constexpr auto kTtl = 10s;
  Replica first;
  Replica second;
  launch(first, kTtl);
  waitServing(first);
  ASSERT_TRUE(eventually([&] { return first.leads(); })) << first.process->err();
  launch(second, kTtl);
  waitServing(second);
  ASSERT_TRUE(eventually([&] { return leaderSeenBy(second) == first.holder(); }));

  std::optional<vorna::testing::FrozenServer> frozen(std::in_place, *server_);
  // The view read within the last second comes from memory; a read after it fails in time.
  EXPECT_TRUE(within(20s, [&] { return call(second, "GET", "/status.json").status == 503; }))
      << second.process->err();
  first.process->signal(SIGTERM);
  second.process->signal(SIGTERM);
  const auto bound = std::chrono::steady_clock::now() + 12s;
  const auto firstExit = first.process->waitExit(12s);
  const auto secondExit = second.process->waitExit(std::max<std::chrono::milliseconds>(
      std::chrono::ceil<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now()), 1ms));
  frozen.reset();
  ASSERT_TRUE(firstExit.has_value()) << first.process->err();
  ASSERT_TRUE(secondExit.has_value()) << second.process->err();
  EXPECT_EQ(firstExit->code, 0) << first.process->err();
  EXPECT_EQ(secondExit->code, 0) << second.process->err();
}

// With the dispatch secret the leader checks every request passed to it as if it came straight
// from the sender: only the follower's own machine may broadcast unsigned, and a request that
// merely claims to have been passed on loses the loopback pass on the leader, and operator
// controls pass only signed.
TEST_F(DispatcherReplicasTest, WithTheSecretAPassedOnRequestIsCheckedAndNeverTakenAsLocal) {
  const std::string secret =
      sandbox_.writeFile("secrets/dispatch", "replicas-test-secret-0123456789abcdef\n").string();
  Replica first;
  Replica second;
  launch(first, 10s, {"--dispatch-secret-file", secret});
  waitServing(first);
  ASSERT_TRUE(eventually([&] { return first.leads(); })) << first.process->err();
  launch(second, 10s, {"--dispatch-secret-file", secret});
  waitServing(second);
  ASSERT_TRUE(eventually([&] { return leaderSeenBy(second) == first.holder(); }));

  const net::HttpResponse local = call(second, "POST", "/broadcast", R"({"message":"hi"})");
  EXPECT_EQ(local.status, 200) << local.body << first.process->err();
  EXPECT_EQ(parseJson(local.body).value("sent", 0), 1) << local.body;
  const net::HttpResponse claimed = call(first, "POST", "/broadcast", R"({"message":"hi"})",
                                         {{"X-Vorna-Forwarded", "a-replica"}});
  EXPECT_EQ(claimed.status, 401) << claimed.body;
  const net::HttpResponse unsignedDone = call(second, "POST", "/slot/free", R"({"slot":"a"})");
  EXPECT_EQ(unsignedDone.status, 401) << unsignedDone.body;
  EXPECT_EQ(slot_.events().size(), 1u);

  // An operator control through the follower: unsigned it is refused as the leader refuses it
  // (the follower signs nothing on its behalf); signed it pauses the leader, and the
  // follower's page says so.
  const std::string reason = R"({"reason":"forge upgrade"})";
  EXPECT_EQ(call(second, "POST", "/pause", reason).status, 401);
  const net::HttpResponse paused =
      call(second, "POST", "/pause", reason,
           net::signatureHeaders("replicas-test-secret-0123456789abcdef", net::kDispatcherRecipient,
                                 reason, std::chrono::system_clock::now()));
  EXPECT_EQ(paused.status, 200) << paused.body;
  EXPECT_TRUE(eventually([&] {
    const JsonMap status = getJson(second, "/status.json");
    return status.is_object() && status.value("paused", false);
  })) << call(second, "GET", "/status.json").body;
}

}  // namespace
}  // namespace vorna::testing
