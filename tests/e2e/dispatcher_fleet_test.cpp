// The options of `dispatcher run` for a larger fleet: slot health known in advance, the
// operator's cancel and free, and a task deadline; each beside what happens without it.
#include <gtest/gtest.h>

#include <algorithm>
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
    "All slots are currently busy — your request has been queued and will be picked up when "
    "one becomes available.";

class DispatcherFleetTest : public DispatcherE2ETest {
 protected:
  DispatcherFleetTest() { addIssues(20); }

  bool logged(const std::string& part) const {
    const std::vector<std::string> lines = logs();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }
  void stop() {
    dispatcher_->signal(SIGTERM);
    ASSERT_TRUE(dispatcher_->waitExit().has_value());
  }
  // `vorna dispatcher <args> --url <this dispatcher>`.
  RunResult command(std::vector<std::string> args) {
    args.insert(args.begin(), "dispatcher");
    args.insert(args.end(), {"--url", selfURL()});
    return runVorna(sandbox_, args);
  }
  JsonMap slot(const char* name) const {
    return parseJson(call("GET", "/slots").body)["slots"][name];
  }
  int queueLength() const { return parseJson(call("GET", "/slots").body)["queue_length"]; }
};

std::string dispatcherBot(std::string_view text) { return "dispatcher-bot: " + std::string(text); }

// Slot a, first in the table, hangs on /healthz. With --probe-slots the background probe has
// found that out before the first request, so routing goes straight to b and never asks a;
// with b busy the next request is queued (not lost), and once a answers again the probe
// notices and a drain hands it the request. Without the option routing asks a first.
TEST_F(DispatcherFleetTest, ADeadSlotIsPassedOverOnlyWithSlotHealthAndComesBackWhenItAnswers) {
  {
    SCOPED_TRACE("without --probe-slots");
    StandinSlot a("a");
    StandinSlot b("b");
    a.stop();
    start({"--slot", a.flag(), "--slot", b.flag()});
    postComment(1, "/claude one");
    EXPECT_TRUE(logged("dispatcher: slot a identity check failed: healthz unreachable"));
    EXPECT_TRUE(logged("dispatcher: assigned issue=1 repo=o/r to slot=b"));
    EXPECT_FALSE(logged("passed over"));
    stop();
  }
  std::filesystem::remove(stateFile());
  SCOPED_TRACE("with --probe-slots");
  StandinSlot a("a");
  StandinSlot b("b");
  a.hold("/healthz");
  start({"--slot", a.flag(), "--slot", b.flag(), "--probe-slots"});
  EXPECT_TRUE(logged("dispatcher: probing every slot's /healthz every 2s"));
  postComment(2, "/claude two");
  EXPECT_EQ(b.events().size(), 1u);
  EXPECT_TRUE(logged("dispatcher: assigned issue=2 repo=o/r to slot=b"));
  EXPECT_FALSE(logged("slot a identity check failed"));  // routing never asked it
  postComment(3, "/claude three");
  EXPECT_EQ(commentsOn(3), std::vector<std::string>{std::string("dispatcher-bot: ") + kQueuedText});
  const JsonMap status = parseJson(call("GET", "/status.json").body);
  const std::string reason = status["decisions"][0]["reason"].get<std::string>();
  EXPECT_NE(reason.find("no slot could take o/r#3: a passed over: its last check failed"),
            std::string::npos)
      << reason;
  EXPECT_TRUE(a.events().empty());
  a.release();
  EXPECT_TRUE(waitForLog("dispatcher: slot a answers again")) << dispatcher_->err();
  EXPECT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=a"));
  EXPECT_EQ(a.events().size(), 1u);
  EXPECT_FALSE(logged("slot a identity check failed"));
  stop();
}

// The operator cancels a request that waits and one that runs, and frees a slot, through the
// commands (no dispatch secret: loopback is taken); the queue drains into what was freed.
TEST_F(DispatcherFleetTest, TheOperatorCancelsQueuedAndRunningWorkAndFreesASlot) {
  StandinSlot a("a");
  start({"--slot", a.flag()});
  postComment(1, "/claude busy");
  postComment(2, "/claude wait");
  ASSERT_EQ(queueLength(), 1);

  RunResult r = command({"cancel", "o/r#2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "cancelled o/r#2: removed from the queue\n");
  EXPECT_EQ(
      commentsOn(2),
      (std::vector<std::string>{
          dispatcherBot(kQueuedText),
          dispatcherBot("An operator cancelled this request: it was removed from the queue.")}));
  EXPECT_EQ(queueLength(), 0);
  EXPECT_EQ(a.events().size(), 1u);  // the working slot heard nothing

  postComment(3, "/claude next");
  r = command({"cancel", "o/r#1"});
  EXPECT_EQ(r.out, "cancelled o/r#1: slot a stopped and freed\n") << r.err;
  EXPECT_EQ(
      commentsOn(1).back(),
      dispatcherBot("An operator cancelled this request: the slot working on it was stopped."));
  EXPECT_EQ(commentsOn(1).size(), 2u);
  ASSERT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=a"));
  ASSERT_EQ(a.events().size(), 3u);
  EXPECT_EQ(a.events()[1], R"({"event":"stop","issue":1,"repo":"o/r"})");

  call("POST", "/slot/opened-pr", R"({"slot":"a","pr":9})");
  r = command({"free", "a"});
  EXPECT_EQ(r.out, "freed slot a (stopped its work on o/r#3)\n") << r.err;
  EXPECT_EQ(a.events().back(), R"({"event":"stop","issue":3,"repo":"o/r"})");
  // As /slot/free leaves it: free, no assignment or time, its pull request kept.
  EXPECT_EQ(slot("a")["status"], "free");
  EXPECT_EQ(slot("a")["assigned_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(slot("a")["opened_pr"], 9);
  r = command({"free", "a"});
  EXPECT_EQ(r.out, "freed slot a (it was free)\n");
  EXPECT_EQ(a.events().size(), 4u);  // no stop for a free slot

  // Bad arguments, an unknown slot, an issue nothing works on or waits for.
  expectFrameFailure(command({"free", "zz"}), "dispatcher returned HTTP 404: unknown slot");
  expectFrameFailure(command({"cancel", "o/r#7"}),
                     "dispatcher returned HTTP 404: no work for o/r#7: no slot works on it and it "
                     "does not wait in the queue");
  for (const char* bad : {"o/r", "o/r#0", "o/r#x", "o/r#3x", "#3", "../x#3", "o/r/s#3"}) {
    expectFrameFailure(command({"cancel", bad}), std::string("invalid issue reference \"") + bad +
                                                     "\": expected owner/repo#N");
  }
  const RunResult none = runVorna(sandbox_, {"dispatcher", "cancel"});
  EXPECT_EQ(none.exitCode, 1);
  const RunResult help = runVorna(sandbox_, {"dispatcher", "free", "--help"});
  EXPECT_NE(help.out.find("Frees one slot of a running dispatcher"), std::string::npos) << help.out;
  // Nothing was commented beyond the one comment per cancel.
  EXPECT_EQ(commentsOn(3).size(), 2u);  // queued, then picked up
  const std::string nobody = "http://127.0.0.1:" + std::to_string(freePort());
  expectFrameFailure(
      runVorna(sandbox_, {"dispatcher", "free", "a", "--url", nobody}),
      "posting to dispatcher: Post \"" + nobody + "/operator/free\": Couldn't connect to server");
}

// With the dispatch secret the operator's requests must be signed, from loopback too.
TEST_F(DispatcherFleetTest, WithTheSecretOnlySignedOperatorRequestsAreTaken) {
  const std::string secret = sandbox_.writeFile("secret", "s3cret\n").string();
  std::filesystem::permissions(
      secret, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  StandinSlot a("a");
  start({"--slot", a.flag(), "--dispatch-secret-file", secret});
  postComment(1, "/claude busy");
  expectFrameFailure(command({"cancel", "o/r#1"}),
                     "dispatcher returned HTTP 401: invalid or missing signature");
  EXPECT_EQ(slot("a")["status"], "busy");
  EXPECT_TRUE(waitForLog("dispatcher: refused /operator/cancel from 127.0.0.1:"));
  const RunResult r = command({"cancel", "o/r#1", "--dispatch-secret-file", secret});
  EXPECT_EQ(r.out, "cancelled o/r#1: slot a stopped and freed\n") << r.err;
  EXPECT_EQ(slot("a")["status"], "free");
  // A GET is no operator request.
  EXPECT_EQ(call("GET", "/operator/free").status, 405);
}

// From an address that is not loopback, an operator request without the secret is refused; with
// it, a signed one is taken.
TEST(DispatcherOperatorNetworkTest, WithoutTheSecretOnlyLoopbackMayCancelOrFree) {
  if (!insideIsolatedNetwork({.commands = {"ip addr add 10.77.0.1/24 dev lo"}})) return;
  Sandbox sandbox;
  const std::string secretFile = sandbox.writeFile("secret", "s3cret\n").string();
  std::filesystem::permissions(
      secretFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  for (const bool withSecret : {false, true}) {
    SCOPED_TRACE(withSecret ? "with the secret" : "without the secret");
    const int port = freePort();
    std::vector<std::string> args = {"dispatcher",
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
                                     sandbox.path("state.json").string(),
                                     "--slot",
                                     "a=http://127.0.0.1:1"};
    if (withSecret) args.insert(args.end(), {"--dispatch-secret-file", secretFile});
    ServiceProcess dispatcher = startVorna(sandbox, args);
    ASSERT_TRUE(dispatcher.waitForOutput("dispatcher: listening on :" + std::to_string(port)))
        << dispatcher.err();
    const std::string body = R"({"slot":"a"})";
    auto post = [&](std::vector<net::HttpHeader> headers) {
      net::HttpRequest request;
      request.method = "POST";
      request.url = "http://10.77.0.1:" + std::to_string(port) + "/operator/free";
      request.headers = std::move(headers);
      request.body = body;
      return net::HttpClient(std::chrono::seconds(10)).send(request);
    };
    const net::HttpResponse unsigned_ = post({});
    EXPECT_EQ(unsigned_.status, withSecret ? 401 : 403) << unsigned_.body;
    EXPECT_TRUE(dispatcher.waitForOutput("dispatcher: refused /operator/free from 10.77.0.1:"));
    if (withSecret) {
      const net::HttpResponse signed_ = post(net::signatureHeaders(
          "s3cret", net::kDispatcherRecipient, body, std::chrono::system_clock::now()));
      EXPECT_EQ(signed_.status, 200) << signed_.body;
      EXPECT_EQ(signed_.body, "{\"freed\":\"a\",\"stopped\":\"\"}\n");
    }
    dispatcher.signal(SIGTERM);
    ASSERT_TRUE(dispatcher.waitExit().has_value());
  }
}

// A slot busy for longer than --task-deadline is sent a stop and freed, its issue gets one
// comment, and the queue drains into it; the time left is shown while it works. The deadline
// counts from the assignment saved in the state file, across a restart.
TEST_F(DispatcherFleetTest, ASlotOverItsTaskDeadlineIsStoppedFreedAndTheQueueDrainsIntoIt) {
  StandinSlot a("a");
  {
    SCOPED_TRACE("without --task-deadline");
    start({"--slot", a.flag()});
    postComment(1, "/claude long");
    const JsonMap status = parseJson(call("GET", "/status.json").body);
    EXPECT_FALSE(status["slots"][0].contains("remaining_seconds"));
    const RunResult table = command({"status"});
    EXPECT_EQ(table.out.find("TIME LEFT"), std::string::npos) << table.out;
    stop();
  }
  {
    SCOPED_TRACE("a restart with --task-deadline 1h: the time left counts from the assignment");
    start({"--slot", a.flag(), "--task-deadline", "1h"});
    const JsonMap status = parseJson(call("GET", "/status.json").body);
    const int64_t left = status["slots"][0]["remaining_seconds"];
    EXPECT_EQ(left, 3600 - status["slots"][0]["busy_seconds"].get<int64_t>());
    EXPECT_LE(left, 3600);
    const RunResult table = command({"status"});
    EXPECT_NE(table.out.find("TIME LEFT"), std::string::npos) << table.out;
    stop();
  }
  // 2s: time enough to queue 3 behind 2 before 2 runs out.
  start({"--slot", a.flag(), "--task-deadline", "2s"});
  EXPECT_TRUE(waitForLog(
      "dispatcher: slot a ran out of time on issue=1 repo=o/r (limit 2s); stopped and freed"))
      << dispatcher_->err();
  const std::string timeUp = dispatcherBot(
      "The time for this task ran out (limit 2s): the slot working on it was stopped "
      "and freed.");
  EXPECT_TRUE(eventually([&] { return commentsOn(1).size() == 2; }));
  EXPECT_EQ(commentsOn(1).back(), timeUp);
  ASSERT_GE(a.events().size(), 2u);
  EXPECT_EQ(a.events()[1], R"({"event":"stop","issue":1,"repo":"o/r"})");
  // The next task runs out too; the first one's issue hears nothing more.
  postComment(2, "/claude next");
  postComment(3, "/claude waits");
  EXPECT_EQ(commentsOn(3), std::vector<std::string>{dispatcherBot(kQueuedText)});
  EXPECT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=a"));
  EXPECT_TRUE(waitForLog("dispatcher: slot a ran out of time on issue=3 repo=o/r"));
  EXPECT_TRUE(eventually([&] { return commentsOn(3).size() == 3; }));
  EXPECT_EQ(commentsOn(2).back(), timeUp);
  EXPECT_EQ(commentsOn(3).back(), timeUp);
  EXPECT_EQ(commentsOn(1).size(), 2u);
  EXPECT_EQ(slot("a")["status"], "free");
  stop();
  for (const char* bad : {"500ms", "-1s"}) {
    const RunResult r = runVorna(sandbox_, {"dispatcher", "run", "--task-deadline", bad, "--slot",
                                            a.flag(), "--no-relay", "--forgejo-token", "t"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("invalid --task-deadline"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vorna::testing
