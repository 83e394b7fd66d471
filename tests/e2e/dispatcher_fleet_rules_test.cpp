// The rules an operator of many agents switches on: a limit per requester, a fair drain, and
// pausing routing; each shown against the behaviour without it.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatcher_fixture.h"
#include "net/dispatch_signature.h"
#include "support/isolated_network.h"

namespace vorna::testing {
namespace {

const char* const kQueuedText =
    "dispatcher-bot: All slots are currently busy — your request has been queued and will be "
    "picked up when one becomes available.";

class FleetRulesTest : public DispatcherE2ETest {
 protected:
  FleetRulesTest() { addIssues(30); }

  // Restarts from nothing: no state file, no settings beside it.
  void startAfresh(std::vector<std::string> flags) {
    std::filesystem::remove(stateFile());
    std::filesystem::remove(stateFile() + ".settings");
    start(flags);
  }
  void stop() {
    dispatcher_->signal(SIGTERM);
    ASSERT_TRUE(dispatcher_->waitExit().has_value());
  }
  // The issues handed out by queue drains so far, in order, once there are `count` of them.
  std::vector<int> drained(std::size_t count) {
    std::vector<int> issues;
    eventually([&] {
      issues.clear();
      for (const std::string& line : logs()) {
        static const std::string kPrefix = "dispatcher: queue drain: assigned issue=";
        if (line.starts_with(kPrefix)) issues.push_back(std::stoi(line.substr(kPrefix.size())));
      }
      return issues.size() >= count;
    });
    return issues;
  }
  void freeSlot(const std::string& name) {
    ASSERT_EQ(call("POST", "/slot/free", R"({"slot":")" + name + R"("})").status, 200);
  }
  int queueLength() const { return parseJson(call("GET", "/slots").body)["queue_length"]; }
  RunResult vorna(const std::vector<std::string>& args) { return runVorna(sandbox_, args); }
};

// ann's first two requests take two of three slots; with the limit her third is refused in one
// comment that names it, while bob's request takes the third slot; her follow-up to her own
// running work is not a new request. Without the limit her third takes the slot and bob waits.
TEST_F(FleetRulesTest, AHeavyRequesterIsLimitedWhileAnotherUsersRequestIsTaken) {
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "--max-per-requester 2" : "no limit");
    StandinSlot a("a");
    StandinSlot b("b");
    StandinSlot c("c");
    std::vector<std::string> flags = {"--slot", a.flag(), "--slot", b.flag(), "--slot", c.flag()};
    if (limited) flags.insert(flags.end(), {"--max-per-requester", "2"});
    startAfresh(flags);
    const int n = limited ? 0 : 10;  // the forge keeps its comments across the runs
    postComment(n + 1, "/claude one", "ann");
    postComment(n + 2, "/claude two", "ann");
    postComment(n + 3, "/claude three", "Ann");
    postComment(n + 4, "/claude four", "bob");
    postComment(n + 1, "/claude one, more", "ann");
    EXPECT_EQ(
        commentsOn(n + 1),
        (std::vector<std::string>{"dispatcher-bot: Picked up by **a** — I'll get started on: one",
                                  "dispatcher-bot: **a** received your follow-up: one, more"}));
    EXPECT_EQ(a.events().size(), 2u);
    if (limited) {
      EXPECT_EQ(commentsOn(n + 3),
                std::vector<std::string>{
                    "dispatcher-bot: This request was not taken: **Ann** already has 2 requests "
                    "running or queued, and one requester may have at most 2 at a time. Please "
                    "retry when one of them is done."});
      EXPECT_EQ(commentsOn(n + 4),
                std::vector<std::string>{
                    "dispatcher-bot: Picked up by **c** — I'll get started on: four"});
      EXPECT_EQ(queueLength(), 0);
      EXPECT_TRUE(waitForLog(
          "dispatcher: refused issue=3 repo=o/r: user \"Ann\" already has 2 requests running or "
          "queued (at most 2 per requester)"));
      // Once one of hers is done, she may ask again.
      freeSlot("b");
      postComment(n + 5, "/claude five", "ann");
      EXPECT_EQ(commentsOn(n + 5),
                std::vector<std::string>{
                    "dispatcher-bot: Picked up by **b** — I'll get started on: five"});
    } else {
      EXPECT_EQ(commentsOn(n + 3),
                std::vector<std::string>{
                    "dispatcher-bot: Picked up by **c** — I'll get started on: three"});
      EXPECT_EQ(commentsOn(n + 4), std::vector<std::string>{kQueuedText});
      EXPECT_EQ(queueLength(), 1);
    }
    stop();
  }
}

TEST_F(FleetRulesTest, ANegativeLimitIsRefusedAtStartAndAPauseOfADispatcherThatIsDownFails) {
  const RunResult run = vorna({"dispatcher", "run", "--no-relay", "--slot", "a=http://127.0.0.1:1",
                               "--max-per-requester", "-1"});
  EXPECT_NE(run.exitCode, 0);
  EXPECT_TRUE(
      run.err.starts_with("Error: invalid --max-per-requester -1: expected 0 (no limit) or more\n"))
      << run.err;
  const RunResult pause = vorna({"dispatcher", "pause", "--url", "http://127.0.0.1:1"});
  EXPECT_NE(pause.exitCode, 0);
  EXPECT_EQ(pause.err.rfind("Error: pausing routing at http://127.0.0.1:1: ", 0), 0u) << pause.err;
  const RunResult extra = vorna({"dispatcher", "resume", "now"});
  EXPECT_NE(extra.exitCode, 0);
  EXPECT_EQ(extra.out, "");
}

// One slot, ann's three requests and bob's one: after ann's first, a fair drain serves bob
// before ann's later ones; without it the queue goes first in, first out.
TEST_F(FleetRulesTest, AFairDrainServesTheRequesterWhoHasWaitedLongest) {
  for (const bool fair : {true, false}) {
    SCOPED_TRACE(fair ? "--fair-drain" : "first in, first out");
    StandinSlot a("a");
    std::vector<std::string> flags = {"--slot", a.flag()};
    if (fair) flags.push_back("--fair-drain");
    startAfresh(flags);
    postComment(1, "/claude one", "ann");
    postComment(2, "/claude two", "ann");
    postComment(3, "/claude three", "ann");
    postComment(4, "/claude four", "bob");
    ASSERT_EQ(queueLength(), 3);
    for (std::size_t handedOut = 1; handedOut <= 3; ++handedOut) {
      freeSlot("a");
      ASSERT_EQ(drained(handedOut).size(), handedOut) << dispatcher_->err();
    }
    EXPECT_EQ(drained(3), fair ? (std::vector<int>{2, 4, 3}) : (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(a.events().size(), 4u);
    stop();
  }
}

// Paused, new requests wait with a comment saying so (even with free slots), follow-ups still
// reach the slot at work, nothing is handed out, and a restart stays paused; resume hands out
// every waiting request to the free slots.
TEST_F(FleetRulesTest, APausedDispatcherQueuesEverythingUntilResumedAcrossARestart) {
  StandinSlot a("a");
  StandinSlot b("b");
  StandinSlot c("c");
  const std::vector<std::string> flags = {"--slot", a.flag(), "--slot",
                                          b.flag(), "--slot", c.flag()};
  startAfresh(flags);
  postComment(1, "/claude one", "ann");  // not paused: as always
  EXPECT_EQ(commentsOn(1), std::vector<std::string>{
                               "dispatcher-bot: Picked up by **a** — I'll get started on: one"});

  RunResult pause =
      vorna({"dispatcher", "pause", "--url", selfURL(), "--reason", "shared account throttled"});
  EXPECT_EQ(pause.exitCode, 0) << pause.err;
  EXPECT_EQ(pause.out, "routing paused: new requests wait in the queue (0 requests waiting)\n");
  EXPECT_EQ(pause.err, "");
  const std::string pausedText =
      "dispatcher-bot: Routing is paused by the operator (shared account throttled) — your "
      "request has been queued and will be picked up when routing resumes.";
  postComment(2, "/claude two", "bob");
  postComment(3, "/claude three", "cid");
  postComment(1, "/claude one, more", "ann");
  EXPECT_EQ(commentsOn(2), std::vector<std::string>{pausedText});
  EXPECT_EQ(commentsOn(3), std::vector<std::string>{pausedText});
  EXPECT_EQ(commentsOn(1).back(), "dispatcher-bot: **a** received your follow-up: one, more");
  EXPECT_EQ(a.events().size(), 2u);
  EXPECT_EQ(queueLength(), 2);

  RunResult status = vorna({"dispatcher", "status", "--url", selfURL()});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("ROUTING PAUSED since ")) << status.out;
  EXPECT_NE(status.out.find(": shared account throttled (new requests wait in the queue; vorna "
                            "dispatcher resume hands them out)\n\nSLOTS\n"),
            std::string::npos)
      << status.out;
  JsonMap view = parseJson(call("GET", "/status.json").body);
  EXPECT_EQ(view["paused"], true);
  EXPECT_EQ(view["pause_reason"], "shared account throttled");
  EXPECT_TRUE(view["paused_since"].is_string());
  EXPECT_NE(call("GET", "/metrics").body.find("\nvorna_dispatcher_paused 1\n"), std::string::npos);

  freeSlot("a");  // its drain hands out nothing
  const std::string firstRun = dispatcher_->err();
  stop();
  EXPECT_EQ(firstRun.find("queue drain: assigned"), std::string::npos) << firstRun;
  const std::string settings = stateFile() + ".settings";
  ASSERT_TRUE(std::filesystem::exists(settings));
  EXPECT_EQ(std::filesystem::status(settings).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  start(flags);
  EXPECT_TRUE(waitForLog("dispatcher: load: routing is paused since "));
  EXPECT_EQ(queueLength(), 2);
  EXPECT_EQ(parseJson(call("GET", "/status.json").body)["paused"], true);

  RunResult resume = vorna({"dispatcher", "resume", "--url", selfURL()});
  EXPECT_EQ(resume.exitCode, 0) << resume.err;
  EXPECT_EQ(resume.out, "routing resumed: 2 requests waiting, handed out to the free slots\n");
  // One resume hands out both (no --drain-all), and nothing was handed out before it.
  EXPECT_EQ(drained(2), (std::vector<int>{2, 3}));
  const std::vector<std::string> lines = logs();
  const auto resumed = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("dispatcher: routing resumed by 127.0.0.1:");
  });
  const auto firstDrain = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("dispatcher: queue drain: assigned");
  });
  EXPECT_LT(resumed, firstDrain) << dispatcher_->err();
  ASSERT_TRUE(eventually([&] { return commentsOn(3).size() == 2; }));
  EXPECT_EQ(commentsOn(2),
            (std::vector<std::string>{
                pausedText, "dispatcher-bot: Picked up by **a** — I'll get started on: two"}));
  EXPECT_EQ(commentsOn(3).back(),
            "dispatcher-bot: Picked up by **b** — I'll get started on: three");
  EXPECT_EQ(parseJson(call("GET", "/status.json").body)["paused"], false);
  EXPECT_NE(call("GET", "/metrics").body.find("\nvorna_dispatcher_paused 0\n"), std::string::npos);
  stop();
}

// On an address of its own, a dispatcher with the dispatch secret refuses an unsigned pause or
// resume from a peer that is not loopback and takes the signed command; one without the secret
// takes neither from there.
TEST(FleetRulesListenTest, PauseAndResumeFromAnotherAddressMustBeSigned) {
  if (!insideIsolatedNetwork({.commands = {"ip addr add 10.77.0.1/24 dev lo"}})) return;
  Sandbox sandbox;
  const std::string secretFile = sandbox.writeFile("secret", "a shared dispatch secret\n").string();
  const auto startOn = [&](int port, bool withSecret) {
    std::vector<std::string> args = {
        "dispatcher",
        "run",
        "--no-relay",
        "--forgejo-token",
        "t",
        "--listen",
        "10.77.0.1",
        "--port",
        std::to_string(port),
        "--self-url",
        "http://10.77.0.1:1",
        "--state-file",
        sandbox.path("state-" + std::to_string(port) + ".json").string(),
        "--slot",
        "a=http://127.0.0.1:1"};
    if (withSecret) args.insert(args.end(), {"--dispatch-secret-file", secretFile});
    ServiceProcess dispatcher = startVorna(sandbox, args);
    EXPECT_TRUE(dispatcher.waitForOutput("dispatcher: listening on :" + std::to_string(port)))
        << dispatcher.err();
    return dispatcher;
  };
  const auto post = [](int port, const std::string& path) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = "http://10.77.0.1:" + std::to_string(port) + path;
    request.body = "{}";
    return net::HttpClient(std::chrono::seconds(10)).send(request);
  };
  const auto paused = [](int port) {
    net::HttpRequest request;
    request.url = "http://10.77.0.1:" + std::to_string(port) + "/status.json";
    return parseJson(net::HttpClient(std::chrono::seconds(10)).send(request).body)["paused"] ==
           true;
  };

  const int signedPort = freePort();
  ServiceProcess withSecret = startOn(signedPort, true);
  EXPECT_EQ(post(signedPort, "/pause").status, 401);
  EXPECT_FALSE(paused(signedPort));
  const std::string url = "http://10.77.0.1:" + std::to_string(signedPort);
  RunResult pause = runVorna(
      sandbox, {"dispatcher", "pause", "--url", url, "--dispatch-secret-file", secretFile});
  EXPECT_EQ(pause.exitCode, 0) << pause.err;
  EXPECT_TRUE(paused(signedPort));
  EXPECT_EQ(post(signedPort, "/resume").status, 401);
  EXPECT_TRUE(paused(signedPort));
  RunResult resume = runVorna(
      sandbox, {"dispatcher", "resume", "--url", url, "--dispatch-secret-file", secretFile});
  EXPECT_EQ(resume.exitCode, 0) << resume.err;
  EXPECT_FALSE(paused(signedPort));
  EXPECT_TRUE(withSecret.waitForOutput("dispatcher: refused /pause from 10.77.0.1:"));
  EXPECT_TRUE(withSecret.waitForOutput("dispatcher: refused /resume from 10.77.0.1:"));

  const int openPort = freePort();
  ServiceProcess withoutSecret = startOn(openPort, false);
  net::HttpResponse refused = post(openPort, "/pause");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "without a dispatch secret, routing is paused and resumed only from this machine\n");
  EXPECT_FALSE(paused(openPort));
}

}  // namespace
}  // namespace vorna::testing
