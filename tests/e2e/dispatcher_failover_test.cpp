// Two dispatchers on one PostgreSQL database, faults on the leader: killed during a burst of
// comments, cut off from the database, paused past its lease. The other takes over, nothing
// acknowledged is lost or delivered twice, and what the old leader still sends is refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "net/dispatch_signature.h"
#include "signed_fixture.h"
#include "store/postgres.h"
#include "store/schema.h"
#include "support/postgres_server.h"

namespace vorna::testing {
namespace {

constexpr const char* kSecret = "a shared dispatch secret";
constexpr const char* kTtl = "2s";

// A dispatcher process of the pair: its port, its own URL and its log.
struct Replica {
  std::string name;
  int port = freePort();
  std::optional<ServiceProcess> process;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::vector<std::string> lines() const { return logLines(process->err()); }
  bool logged(const std::string& prefix) const {
    for (const std::string& line : lines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  // The epoch of its "leading" line, once it leads; 0 before.
  int64_t leadingEpoch() const {
    static const std::regex kLeading(R"(^dispatcher: leading o/r with epoch (\d+)$)");
    int64_t epoch = 0;
    for (const std::string& line : lines()) {
      std::smatch m;
      if (std::regex_match(line, m, kLeading)) epoch = std::stoll(m[1]);
    }
    return epoch;
  }
};

// Passes every request to `target`, the signature headers included; the first POST to
// /wakeup after hold() waits, unanswered, until release(), and its answer is kept.
class HoldingProxy {
 public:
  explicit HoldingProxy(std::string target) : target_(std::move(target)) {
    net::Router router;
    router.fallback([this](const net::ServerRequest& request) { return pass(request); });
    server_ = std::make_unique<net::HttpServer>(std::move(router), net::HttpServerOptions{});
    port_ = server_->start();
  }
  ~HoldingProxy() {
    release();
    server_->stop();
    server_->waitForRequests(std::chrono::seconds(10));
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  bool waitUntilHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDefaultWait, [&] { return held_.has_value(); });
  }
  // The held request's headers.
  std::string heldHeader(std::string_view name) {
    std::lock_guard lock(mu_);
    return held_ ? held_->header(name) : "";
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // The listener's answer to the held request, once it was passed on.
  std::optional<int> heldAnswer() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kDefaultWait, [&] { return heldStatus_.has_value(); });
    return heldStatus_;
  }

 private:
  net::ServerResponse pass(const net::ServerRequest& request) {
    bool isHeld = false;
    if (request.method == "POST" && request.path == "/wakeup") {
      std::unique_lock lock(mu_);
      if (holding_) {
        holding_ = false;
        isHeld = true;
        held_ = request;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    net::HttpRequest out;
    out.method = request.method;
    out.url = target_ + request.target;
    if (request.method == "POST") out.body = request.body;
    for (const net::HttpHeader& header : request.headers) {
      if (header.name.starts_with("X-Vorna-") || header.name == "Content-Type") {
        out.headers.push_back(header);
      }
    }
    net::ServerResponse response;
    try {
      const net::HttpResponse answer = net::HttpClient(std::chrono::seconds(10)).send(out);
      response.status = answer.status;
      response.body = answer.body;
    } catch (const Error& e) {
      response = net::ServerResponse::text(502, std::string(e.what()) + "\n");
    }
    if (isHeld) {
      std::lock_guard lock(mu_);
      heldStatus_ = response.status;
      changed_.notify_all();
    }
    return response;
  }

  std::string target_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  std::optional<net::ServerRequest> held_;
  std::optional<int> heldStatus_;
};

class FailoverTest : public SignedDispatchTest {
 protected:
  void SetUp() override {
    server_ = PostgresServer::shared();
    if (server_ == nullptr) GTEST_SKIP() << PostgresServer::unavailable();
    database_ = server_->freshDatabase();
    secretFile_ = sandbox_.writeFile("secrets/dispatch", std::string(kSecret) + "\n").string();
    a_.name = "a";
    b_.name = "b";
  }

  // Starts a replica with the slots; `store` is the libpq target it is given.
  void startReplica(Replica& replica, const std::vector<std::string>& slots,
                    const std::string& store) {
    std::vector<std::string> args = {"dispatcher",
                                     "run",
                                     "--repo",
                                     "o/r",
                                     "--relay",
                                     relay_.url(),
                                     "--forgejo-url",
                                     forge_.url(),
                                     "--port",
                                     std::to_string(replica.port),
                                     "--self-url",
                                     replica.url(),
                                     "--replica-url",
                                     replica.url(),
                                     "--store",
                                     store,
                                     "--lease-ttl",
                                     kTtl,
                                     "--dispatch-secret-file",
                                     secretFile_};
    for (const std::string& slot : slots) args.insert(args.end(), {"--slot", slot});
    replica.process.emplace(startVorna(sandbox_, args));
    ASSERT_TRUE(replica.process->waitForOutput("dispatcher: listening on"))
        << replica.process->err();
  }
  void startReplica(Replica& replica, const std::vector<std::string>& slots) {
    startReplica(replica, slots, database_ + " application_name=vorna-" + replica.name);
  }
  // Starts a (which leads) and then b (which follows).
  void startPair(const std::vector<std::string>& slots) {
    startReplica(a_, slots);
    ASSERT_TRUE(eventually([&] { return a_.leadingEpoch() > 0; })) << a_.process->err();
    ASSERT_TRUE(a_.process->waitForOutput("dispatcher: registered wildcard with relay"));
    startReplica(b_, slots);
    ASSERT_TRUE(b_.process->waitForOutput("dispatcher: store: replica"));
  }
  bool registeredAtRelay(const Replica& replica) const {
    for (const AgentRegistration& r : relay_.registrations()) {
      if (r.url == replica.url() + "/wakeup") return true;
    }
    return false;
  }
  JsonMap statusOf(const Replica& replica) const {
    net::HttpRequest request;
    request.url = replica.url() + "/status.json";
    const net::HttpResponse answer = net::HttpClient(std::chrono::seconds(10)).send(request);
    // A replica that cannot read the store answers 503 with a line of text.
    return answer.status == 200 ? parseJson(answer.body) : JsonMap::object();
  }
  net::HttpResponse post(const std::string& url, const std::string& body) const {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return net::HttpClient(std::chrono::seconds(30)).send(request);
  }
  static std::string commentEvent(int issue, const std::string& text) {
    return toJson(JsonRecord{{"event", "issue_comment"},
                             {"repo", "o/r"},
                             {"issue", issue},
                             {"title", "Issue " + std::to_string(issue)},
                             {"user", "ann"},
                             {"comment", text}});
  }
  // The issues of the dispatch events a slot received, in order, with their epochs.
  static std::vector<std::pair<int64_t, std::string>> dispatches(const StandinSlot& slot) {
    std::vector<std::pair<int64_t, std::string>> out;
    const std::vector<std::string> events = slot.events();
    const std::vector<std::vector<net::HttpHeader>> headers = slot.eventHeaders();
    for (size_t i = 0; i < events.size(); ++i) {
      const JsonMap event = parseJson(events[i]);
      if (jsonStringField(event, "event") != "dispatch") continue;
      out.emplace_back(jsonIntField(event, "issue"), net::headerValue(headers[i], "X-Vorna-Epoch"));
    }
    return out;
  }

  PostgresServer* server_ = nullptr;
  std::string database_;
  std::string secretFile_;
  Replica a_;
  Replica b_;
};

TEST_F(FailoverTest, TheLeaderKilledDuringABurstLosesNoAcknowledgedRequestAndDoublesNone) {
  std::vector<std::unique_ptr<StandinSlot>> slots;
  std::vector<std::string> flags;
  for (int n = 0; n < 8; ++n) {
    slots.push_back(std::make_unique<StandinSlot>("s" + std::to_string(n)));
    flags.push_back(slots.back()->flag());
  }
  startPair(flags);
  const int64_t first = a_.leadingEpoch();

  // Comments on issues 1..8 from three senders at once; a is killed once three were
  // acknowledged, with others in flight.
  std::mutex mu;
  std::condition_variable changed;
  std::set<int> acknowledged;
  auto send = [&](int issue, const std::string& text) {
    for (const auto& delivery : relay_.post(commentEvent(issue, text))) {
      if (delivery.status != 200) continue;
      std::lock_guard lock(mu);
      acknowledged.insert(issue);
      changed.notify_all();
    }
  };
  std::vector<std::thread> senders;
  for (int from = 1; from <= 3; ++from) {
    senders.emplace_back([&, from] {
      for (int issue = from; issue <= 8; issue += 3)
        send(issue, "/claude burst " + std::to_string(issue));
    });
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, kDefaultWait, [&] { return acknowledged.size() >= 3; }));
  }
  a_.process->signal(SIGKILL);
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(a_.process->waitExit().has_value());

  // b takes over with a later epoch, registers and routes what comes next.
  ASSERT_TRUE(eventually([&] { return b_.leadingEpoch() > 0; })) << b_.process->err();
  EXPECT_GT(b_.leadingEpoch(), first);
  ASSERT_TRUE(eventually([&] { return registeredAtRelay(b_); })) << b_.process->err();
  for (int issue = 9; issue <= 12; ++issue) send(issue, "/claude after " + std::to_string(issue));
  // At most the five in flight at the kill, or refused while nobody led, went unacknowledged.
  EXPECT_GE(acknowledged.size(), 7u);

  std::map<int64_t, std::vector<std::string>> slotsOf;  // issue -> the slots it reached
  for (const auto& slot : slots) {
    std::set<int64_t> issues;
    for (const auto& [issue, epoch] : dispatches(*slot)) {
      slotsOf[issue].push_back(slot->name());
      issues.insert(issue);
      // Every delivery is signed with the epoch of the leader that made it.
      EXPECT_TRUE(epoch == std::to_string(first) || epoch == std::to_string(b_.leadingEpoch()))
          << epoch;
    }
    EXPECT_LE(issues.size(), 1u) << slot->name() << " was given two issues";
  }
  net::HttpRequest queued;
  queued.url = b_.url() + "/queue";
  std::set<int64_t> waiting;
  for (const auto& entry : parseJson(net::HttpClient(std::chrono::seconds(10)).send(queued).body)) {
    waiting.insert(entry["evt"]["issue"].get<int64_t>());
  }
  for (int issue : acknowledged) {
    SCOPED_TRACE("issue " + std::to_string(issue));
    const size_t reached = slotsOf.count(issue) ? slotsOf[issue].size() : 0;
    EXPECT_EQ(reached + waiting.count(issue), 1u);
  }
  for (const auto& [issue, reached] : slotsOf) EXPECT_EQ(reached.size(), 1u) << issue;
}

TEST_F(FailoverTest, ALeaderPausedPastItsLeaseStepsDownAndTheListenerRefusesItsOldEpoch) {
  // A real listener for slot s1 behind a proxy that can hold a delivery in flight.
  const int listenerPort = freePort();
  ServiceProcess listener =
      startListener("s1", listenerPort, {"--signed-only", "--dispatch-secret-file", secretFile_});
  HoldingProxy proxy("http://127.0.0.1:" + std::to_string(listenerPort));
  startPair({"s1=" + proxy.url()});
  const int64_t old = a_.leadingEpoch();

  // a routes the request, saves it and signs its delivery; the delivery waits in the proxy
  // while a is paused for longer than its lease.
  proxy.hold();
  std::vector<standins::Relay::Delivery> toA;
  std::thread relayed([&] { toA = relay_.post(commentEvent(1, "/claude first words")); });
  ASSERT_TRUE(proxy.waitUntilHeld());
  EXPECT_EQ(proxy.heldHeader("X-Vorna-Epoch"), std::to_string(old));
  a_.process->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return b_.leadingEpoch() > 0; })) << b_.process->err();
  const int64_t now = b_.leadingEpoch();
  EXPECT_GT(now, old);
  // b took over the busy slot from the store: a follow-up goes to it, under the new epoch.
  EXPECT_EQ(post(b_.url() + "/wakeup", commentEvent(1, "/claude second words")).status, 200);
  ASSERT_TRUE(eventually([&] { return readLog("s1").find("second words") != std::string::npos; }));

  // a wakes up and its delivery goes on: the listener refuses it, and a, whose next write is
  // refused by the store, steps down.
  a_.process->signal(SIGCONT);
  proxy.release();
  EXPECT_EQ(proxy.heldAnswer(), 401);
  relayed.join();
  // Nor was the request acknowledged by a: the sender was not told it was taken.
  ASSERT_EQ(toA.size(), 1u);
  EXPECT_NE(toA[0].status, 200);
  EXPECT_TRUE(listener.waitForOutput("epoch " + std::to_string(old) + ", lower than epoch " +
                                     std::to_string(now) +
                                     " already taken (from a dispatcher since replaced)\n"))
      << listener.err();
  EXPECT_TRUE(eventually([&] {
    return a_.logged("dispatcher: stepping down as leader (epoch " + std::to_string(old) + ")");
  })) << a_.process->err();
  EXPECT_EQ(readLog("s1").find("first words"), std::string::npos) << readLog("s1");

  // The store holds b's table (s1 busy with issue 1), and both say b leads.
  ASSERT_TRUE(eventually([&] {
    const JsonMap status = statusOf(a_);
    return status.contains("leadership") && status["leadership"]["role"] == "follower" &&
           status["leadership"]["epoch"] == now;
  }));
  const JsonMap status = statusOf(b_);
  EXPECT_EQ(status["leadership"]["role"], "leader");
  EXPECT_EQ(status["leadership"]["epoch"], now);
  net::HttpRequest slots;
  slots.url = a_.url() + "/slots";
  const JsonMap table = parseJson(net::HttpClient(std::chrono::seconds(10)).send(slots).body);
  EXPECT_EQ(table["slots"]["s1"]["status"], "busy");
  EXPECT_EQ(table["slots"]["s1"]["assigned_issue"], 1);
  listener.signal(SIGTERM);
  EXPECT_TRUE(listener.waitExit().has_value());
}

TEST_F(FailoverTest, ALeaderCutOffFromTheDatabaseDeliversNothingAndFollowsWhenItIsBack) {
  // a logs in as a role of its own, which the cut refuses from then on.
  store::Connection admin(database_);
  const std::string role = "vorna_cut_" + database_.substr(database_.rfind('_') + 1);
  admin.exec("CREATE ROLE " + role + " LOGIN SUPERUSER");
  StandinSlot s0("s0");
  startReplica(a_, {s0.flag()}, database_ + " user=" + role + " application_name=vorna-a");
  ASSERT_TRUE(eventually([&] { return a_.leadingEpoch() > 0; })) << a_.process->err();
  const int64_t old = a_.leadingEpoch();
  startReplica(b_, {s0.flag()});
  ASSERT_TRUE(b_.process->waitForOutput("dispatcher: store: replica"));

  admin.exec("ALTER ROLE " + role + " NOLOGIN");
  admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1", {role});
  // A request a cannot save is not delivered.
  EXPECT_NE(post(a_.url() + "/wakeup", commentEvent(2, "/claude while cut off")).status, 200);
  EXPECT_TRUE(dispatches(s0).empty());

  ASSERT_TRUE(eventually([&] { return b_.leadingEpoch() > 0; })) << b_.process->err();
  const int64_t now = b_.leadingEpoch();
  EXPECT_GT(now, old);
  EXPECT_TRUE(eventually([&] { return registeredAtRelay(b_); })) << b_.process->err();
  EXPECT_TRUE(eventually([&] {
    return a_.logged("dispatcher: stepping down as leader (epoch " + std::to_string(old) + ")");
  })) << a_.process->err();

  // Back on the database, a follows: what reaches it goes to b.
  admin.exec("ALTER ROLE " + role + " LOGIN");
  ASSERT_TRUE(eventually([&] {
    const JsonMap status = statusOf(a_);
    return status.contains("leadership") && status["leadership"]["role"] == "follower" &&
           status["leadership"]["epoch"] == now;
  })) << a_.process->err();
  EXPECT_EQ(post(a_.url() + "/wakeup", commentEvent(2, "/claude once back")).status, 200);
  EXPECT_EQ(dispatches(s0),
            (std::vector<std::pair<int64_t, std::string>>{{2, std::to_string(now)}}));
  EXPECT_EQ(a_.leadingEpoch(), old);  // it never led again
}

TEST_F(FailoverTest, AFollowerSaysWhetherARequestItPassedOnMayHaveBeenActedOn) {
  // The leader row names a "leader" that reads each request whole and closes without a word,
  // as one killed while routing it would.
  const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listening, 8), 0);
  const std::string leaderUrl = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::thread mute([listening] {
    for (;;) {
      const int connection = ::accept(listening, nullptr, nullptr);
      if (connection < 0) return;
      std::string got;
      char buffer[4096];
      // Until the end of the head and a body of at least "{}".
      while (got.find("\r\n\r\n") == std::string::npos || !got.ends_with("}")) {
        const ssize_t n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      ::close(connection);
    }
  });
  store::Connection admin(database_);
  store::migrate(admin);
  admin.exec(
      "INSERT INTO vorna_leader (repo, holder, url, epoch, elected_at, expires_at) VALUES ('o/r', "
      "'elsewhere', $1, nextval('vorna_leader_epoch'), now(), now() + interval '1 hour')",
      {leaderUrl});
  StandinSlot s0("s0");
  startReplica(b_, {s0.flag()});
  ASSERT_TRUE(eventually([&] {
    const JsonMap status = statusOf(b_);
    return status.contains("leadership") && status["leadership"]["leader_url"] == leaderUrl;
  })) << b_.process->err();

  const std::string comment = commentEvent(3, "/claude fix it");
  const net::HttpResponse taken = post(b_.url() + "/wakeup", comment);
  EXPECT_EQ(taken.status, 502);
  EXPECT_EQ(taken.body,
            "the leader took the request but did not answer; it may have been acted on\n");
  EXPECT_EQ(net::headerValue(taken.headers, "Retry-After"), "");
  // A leader whose port refuses never saw the request: that one may be sent again.
  ::shutdown(listening, SHUT_RDWR);
  ::close(listening);
  mute.join();
  const net::HttpResponse refused = post(b_.url() + "/wakeup", comment);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(net::headerValue(refused.headers, "Retry-After"), "");
  EXPECT_TRUE(s0.events().empty());
}

}  // namespace
}  // namespace vorna::testing
