// `vorna dispatcher run` as a service: start-up checks in their order, relay registration,
// shutdown, the endpoints over HTTP, `dispatcher broadcast`, and the embedded Matrix loop.
#include <gtest/gtest.h>

#include <csignal>

#include "dispatcher_fixture.h"
#include "standins/homeserver.h"

namespace vorna::testing {
namespace {

// Tests use run() where the command is expected to end by itself with an error, and start() from
// the base class where the service must stay up to be called.
class DispatcherServiceTest : public DispatcherE2ETest {
 protected:
  // The port and state file are read from the fixture at the time of the call, so a test that
  // changes port_ steers the next run. The extra arguments follow the fixed ones.
  RunResult run(std::vector<std::string> args) {
    std::vector<std::string> all = {"dispatcher",          "run",          "--port",
                                    std::to_string(port_), "--state-file", stateFile()};
    all.insert(all.end(), args.begin(), args.end());
    return runVorna(sandbox_, all);
  }
  // The frame's failure: "Error: <message>" first, the bare message last, status 1.
  static void expectFailure(const RunResult& result, const std::string& message) {
    // The message is expected twice, at the start with the prefix and at the end alone. Text
    // between the two is left open, and on a mismatch the whole error output is printed.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
  }

  StandinSlot a_{"a"};
};

TEST_F(DispatcherServiceTest, StartUpFailuresInTheOrderOfTheSteps) {
  const std::string slot = "--slot=a=" + a_.url();
  const std::string noToken =
      "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
      "--forgejo-token or FORGEJO_TOKEN, or configure tea)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool withToken;
    std::string want;
  };
  // Some cases carry a second mistake to show which check comes first. "slot without =" also lacks
  // a token but must complain about the slot; "no token" also has a bad routing mode but must
  // complain about the token. The relay case has valid settings and so gets as far as the network.
  const std::vector<Case> cases = {
      {"no slot", {}, true, "at least one --slot is required"},
      {"slot without =", {"--slot", "a"}, false, R"(invalid --slot "a": expected name=URL)"},
      {"empty name",
       {"--slot", "=http://x"},
       false,
       R"(invalid --slot "=http://x": expected name=URL)"},
      {"token for no slot",
       {slot, "--slot-token", "zz=secret-value"},
       true,
       R"(--slot-token: no --slot named "zz")"},
      {"malformed token",
       {slot, "--slot-token", "secret-value"},
       true,
       "invalid --slot-token value: expected name=token"},
      {"malformed room",
       {slot, "--slot-matrix-room", "a"},
       true,
       R"(invalid --slot-matrix-room "a": expected name=roomID)"},
      {"room for no slot",
       {slot, "--slot-matrix-room", "b=!r:x"},
       true,
       R"(--slot-matrix-room "b=!r:x": no --slot named "b")"},
      {"no token", {slot, "--matrix-room-routing", "Bound"}, false, noToken},
      {"routing mode is case-sensitive",
       {slot, "--self-url", "http://x", "--matrix-room-routing", "Bound"},
       true,
       R"(invalid --matrix-room-routing "Bound": expected any or bound)"},
      {"relay unreachable",
       {slot, "--self-url", "http://x", "--relay", "http://127.0.0.1:1"},
       true,
       R"(registering with relay: Post "http://127.0.0.1:1/register": Couldn't connect to server)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared in each pass, because the sandbox keeps its environment from one case to the
    // next.
    if (c.withToken) {
      sandbox_.setEnv("FORGEJO_TOKEN", kDispatcherToken);
    } else {
      sandbox_.unsetEnv("FORGEJO_TOKEN");
    }
    RunResult result = run(c.args);
    expectFailure(result, c.want);
    // Two of the cases carry this value as a token, one well formed and one not. The messages may
    // name the flag or the slot but must not repeat the value, since error output tends to end up
    // in logs.
    EXPECT_EQ(result.err.find("secret-value"), std::string::npos);
  }
  // Across the whole table no slot was contacted and the relay saw no registration, so the checks
  // of the flags have no effect outside the process.
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_TRUE(relay_.registerCalls().empty());

  sandbox_.setEnv("FORGEJO_TOKEN", kDispatcherToken);
  // A relay that answers with a refusal is reported differently from one that cannot be reached:
  // the message has its status and its body, here 409 and "exists".
  FakeHttpServer refusing;
  refusing.on("POST", "/register", FakeHttpServer::reply(409, "exists"));
  expectFailure(run({slot, "--self-url", "http://x", "--relay", refusing.url()}),
                "registering with relay: relay returned HTTP 409: exists");

  // This server holds its port while the dispatcher tries to bind it. Changing port_ is enough, as
  // run() passes it on.
  FakeHttpServer occupant;
  port_ = occupant.port();
  // A port in use ends the start before it promises anything: no listening line, no
  // registration, no chat loop.
  RunResult busyPort =
      run({slot, "--self-url", "http://x", "--relay", relay_.url(), "--matrix-sync-token",
           "sync-token", "--matrix-homeserver", "http://127.0.0.1:1"});
  const std::string inUse =
      "listen tcp 0.0.0.0:" + std::to_string(port_) + ": bind: address already in use";
  EXPECT_EQ(busyPort.exitCode, 1);
  EXPECT_TRUE(busyPort.err.starts_with("Error: " + inUse + "\n")) << busyPort.err;
  EXPECT_TRUE(busyPort.err.ends_with("\n" + inUse + "\n"));
  EXPECT_TRUE(relay_.registerCalls().empty());
}

// SIGINT must end the service as cleanly as SIGTERM does in the routing tests, with exit status 0.
// The log is compared whole, and as no slot or queue entry changed, no state file may appear.
TEST_F(DispatcherServiceTest, WithoutTheRelayItServesUntilInterruptedAndNeverCallsIt) {
  start({"--slot", a_.flag(), "--no-relay"});
  dispatcher_->signal(SIGINT);
  auto status = dispatcher_->waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: --no-relay set — skipping relay registration; Forgejo "
                        "events disabled",
                        "dispatcher: listening on :" + std::to_string(port_),
                        "dispatcher: shutting down..."}));
  EXPECT_TRUE(relay_.registerCalls().empty());
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
}

TEST_F(DispatcherServiceTest, EndpointsAnswerOverHttp) {
  StandinSlot b{"b"};
  start({"--slot", a_.flag(), "--slot", b.flag()});
  struct Case {
    const char* method;
    const char* path;
    // No value means a request without a body, while an empty string is a body of length zero.
    std::optional<std::string> body;
    int status;
    std::string reply;
  };
  // Well-formed events that need no action are answered with 200 and an empty body, so the sender
  // does not see an error. An issue number sent as a string is refused like broken JSON, and pull
  // request 0 counts as missing. The health endpoint answers to GET, POST and HEAD alike.
  const std::vector<Case> cases = {
      {"GET", "/wakeup", std::nullopt, 405, "method not allowed\n"},
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"GET", "/broadcast", std::nullopt, 405, "method not allowed\n"},
      {"GET", "/slots/", std::nullopt, 404, "404 page not found\n"},
      {"POST", "/wakeup", "{", 400, "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":"issue_comment","issue":"42"})", 400, "invalid JSON\n"},
      {"POST", "/wakeup", R"({"event":"dispatch"})", 200, ""},
      {"POST", "/wakeup",
       R"({"event":"action_run","repo":"o/r","branch":"main",)"
       R"("status":"success","workflow":"ci.yml"})",
       200, ""},
      {"POST", "/slot/free", R"({"slot":"zz"})", 404, "unknown slot\n"},
      {"POST", "/slot/free", "{}", 400, "slot is required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"a","pr":0})", 400, "slot and pr are required\n"},
      {"POST", "/broadcast", "[1]", 400, "invalid JSON\n"},
      {"GET", "/queue", std::nullopt, 200, "[]\n"},
      {"GET", "/healthz", std::nullopt, 200, ""},
      {"POST", "/healthz", "x", 200, ""},
      {"HEAD", "/healthz", std::nullopt, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    net::HttpResponse response = call(c.method, c.path, c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.reply);
  }
  // None of these changed anything, so no state file was written.
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
  EXPECT_TRUE(a_.events().empty());

  // An event naming a repository that is not a plain owner/name is routed, never commented.
  EXPECT_EQ(call("POST", "/wakeup",
                 R"({"event":"issue_comment","repo":"o/r/../../admin","issue":1,)"
                 R"("user":"eve","comment":"/claude go"})")
                .status,
            200);
  ASSERT_TRUE(waitForLog(R"(dispatcher: refusing comment for invalid repo "o/r/../../admin")"));
  // The odd repository name did not keep the request from slot a, which now has one event. The
  // forge got no request whatsoever, so the name was not used in a call to it.
  EXPECT_EQ(a_.events().size(), 1u);
  EXPECT_TRUE(forge_.requests().empty());

  // Slot a is busy from the event above and b is idle, yet both get the message: a broadcast does
  // not depend on the state of a slot. Without --event the kind is "broadcast".
  RunResult broadcast = runVorna(sandbox_, {"dispatcher", "broadcast", "--dispatcher-port",
                                            std::to_string(port_), "--message", "deploy at 5"});
  EXPECT_EQ(broadcast.exitCode, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"sent\":2}\n");
  EXPECT_EQ(b.events().back(), R"({"event":"broadcast","message":"deploy at 5"})");
  EXPECT_EQ(a_.events().back(), R"({"event":"broadcast","message":"deploy at 5"})");

  // With b gone the broadcast still reaches a, and the reply counts one failure beside one
  // success. The missing --message is sent as an empty string, not left out.
  b.stop();
  broadcast = runVorna(sandbox_, {"dispatcher", "broadcast", "--dispatcher-port",
                                  std::to_string(port_), "--event", "restart"});
  EXPECT_EQ(broadcast.out, "{\"failed\":1,\"sent\":1}\n");
  EXPECT_EQ(a_.events().back(), R"({"event":"restart","message":""})");
  auto lines = logs();
  EXPECT_EQ(lines.back(), "dispatcher: broadcast sent=1 failed=1");
  // The failed delivery is logged before the summary, so it is the second line from the end. It
  // names the slot and the full address that was tried.
  EXPECT_EQ(lines[lines.size() - 2], R"(dispatcher: broadcast to slot b failed: Post ")" + b.url() +
                                         R"(/wakeup": Couldn't connect to server)");
  // These lines belong to two events from the table above that got a plain 200. The log is the one
  // place where it shows that they were understood but not acted on.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: action_run event repo=o/r branch=main status=success (no "
                      "action)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), R"(dispatcher: ignoring event type "dispatch")"),
            lines.end());
}

TEST_F(DispatcherServiceTest, BroadcastReportsAnUnreachableOrRefusingDispatcher) {
  const int nobody = freePort();
  RunResult down = runVorna(sandbox_, {"dispatcher", "broadcast", "--dispatcher-port",
                                       std::to_string(nobody), "--message", "x"});
  expectFailure(down, "posting to dispatcher: Post \"http://127.0.0.1:" + std::to_string(nobody) +
                          "/broadcast\": Couldn't connect to server");
  FakeHttpServer refusing;
  // The reply has spaces in front and a newline behind, and the expected message ends in plain
  // "boom". The command must trim the body before it goes into the error.
  refusing.on("POST", "/broadcast", FakeHttpServer::reply(500, "  boom\n"));
  expectFailure(runVorna(sandbox_, {"dispatcher", "broadcast", "--dispatcher-port",
                                    std::to_string(refusing.port())}),
                "dispatcher returned HTTP 500: boom");
  // Neither --event nor --message was given, so this request shows the defaults that the command
  // sends.
  EXPECT_EQ(refusing.requests()[0].body, R"({"event":"broadcast","message":""})");
  EXPECT_EQ(refusing.requests()[0].header("Content-Type"), "application/json");
}

TEST_F(DispatcherServiceTest, TheEmbeddedMatrixLoopRoutesBangClaudeMessages) {
  standins::Homeserver homeserver;
  homeserver.addUser("sync-token", "@dispatcher:x");
  homeserver.createRoom("!room:x");
  homeserver.join("!room:x", "@dispatcher:x");
  // The sync token is not passed as a flag; the dispatcher has to find it in this entry, and the
  // log below must say so.
  sandbox_.writeFile("home/.config/vorna/credentials.json",
                     R"({"vorna-dispatcher":{"matrix_token":"sync-token"}})");
  // The file has spaces and a newline around the token. The slot must receive exactly
  // "bot-secret", so the value has to be trimmed when it is read.
  sandbox_.writeFile("home/.config/vorna/matrix-bot-token", "  bot-secret\n");
  // The slash at the end of the address is deliberate: the log repeats it as given, and the sync
  // must work all the same.
  start({"--slot", a_.flag(), "--matrix-homeserver", homeserver.url() + "/"});
  // Messages are posted once the first sync is over, so that they arrive as new events in the
  // loop.
  ASSERT_TRUE(waitForLog("matrix sync: initial sync complete, entering loop"));

  // The marker counts at the start of a message, so this line is not a request. The next one is,
  // in spite of the capital letter and the double space, and its intent is "please rebase" without
  // leading blanks.
  homeserver.postMessage("!room:x", "@ann:x", "hello !claude");
  homeserver.postMessage("!room:x", "@ann:x", "!Claude  please rebase");
  ASSERT_TRUE(waitForLog("dispatcher: assigned issue=0 repo= to slot=a"));

  ASSERT_EQ(a_.events().size(), 1u);
  // A chat request has no issue or repository, so it carries 0 and an empty string. matrix_source
  // and the room tell the slot where the request came from, and the bot token comes along for it.
  EXPECT_EQ(a_.events()[0],
            R"({"dispatcher_url":")" + selfURL() +
                R"(","event":"dispatch","intent":"please rebase","issue":0,)"
                R"("matrix_bot_token":"bot-secret","matrix_room_id":"!room:x",)"
                R"("matrix_source":true,"repo":"","title":"Matrix message from @ann:x",)"
                R"("user":"@ann:x"})");
  auto lines = logs();
  const std::vector<std::string> want = {
      "dispatcher: registered wildcard with relay relay=" + relay_.url() +
          " repo=o/r url=" + selfURL() + "/wakeup",
      "dispatcher: matrix sync token auto-discovered from credentials.json (vorna-dispatcher)",
      "dispatcher: matrix sync started homeserver=" + homeserver.url() + "/",
  };
  // The first three lines have a fixed order. The chat loop's own lines are looked up anywhere in
  // the log, because their place among the dispatcher's lines is not fixed.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3), want);
  for (const char* line :
       {"matrix sync: running as @dispatcher:x",
        R"(dispatcher: matrix_message room=!room:x user=@ann:x intent="please rebase")"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
  EXPECT_TRUE(forge_.requests().empty());
}

// The server's timeline holds only the latest 10 events of a sync: a "!claude" followed by a
// burst of chatter is read back from the room and routed; an edit that adds "!claude" to a
// message is not a new request.
TEST_F(DispatcherServiceTest, AMissedBangClaudeOfALimitedTimelineIsRoutedAndAnEditIsNot) {
  standins::Homeserver homeserver;
  homeserver.addUser("sync-token", "@dispatcher:x");
  homeserver.createRoom("!room:x");
  homeserver.join("!room:x", "@dispatcher:x");
  sandbox_.writeFile("home/.config/vorna/credentials.json",
                     R"({"vorna-dispatcher":{"matrix_token":"sync-token"}})");
  start({"--slot", a_.flag(), "--matrix-homeserver", homeserver.url()});
  ASSERT_TRUE(waitForLog("matrix sync: initial sync complete, entering loop"));

  // Both texts of the edit would look like a command: the fallback body after its "* " and the
  // replacement itself. The relation m.replace is what marks it as an edit.
  homeserver.postEvent(
      "!room:x", "@ann:x", "m.room.message",
      R"({"msgtype":"m.text","body":"* !claude redo it","m.new_content":{"msgtype":"m.text",)"
      R"("body":"!claude redo it"},"m.relates_to":{"rel_type":"m.replace","event_id":"$9"}})");
  std::vector<std::string> burst = {"!claude fix the build"};
  // With the command in front this makes 13 messages. The latest 10 are chatter 2 to 11, so the
  // command, chatter 0 and chatter 1 fall outside a timeline that holds the whole burst.
  for (int i = 0; i < 12; ++i) burst.push_back("chatter " + std::to_string(i));
  homeserver.postMessages("!room:x", "@ann:x", burst);
  ASSERT_TRUE(waitForLog("dispatcher: assigned issue=0 repo= to slot=a"));

  ASSERT_EQ(a_.events().size(), 1u);
  EXPECT_NE(a_.events()[0].find(R"("intent":"fix the build")"), std::string::npos)
      << a_.events()[0];
  bool readBack = false;
  // A request to the room's messages endpoint proves that the command came from reading back, not
  // from the sync. The pattern expects the "!" of the room id encoded as %21 and the colon left as
  // it is.
  for (const auto& r : homeserver.requests()) {
    readBack = readBack || r.target.find("/rooms/%21room:x/messages?") != std::string::npos;
  }
  EXPECT_TRUE(readBack);
  const auto lines = logs();
  // Exactly one chat message was routed. A second line would mean that the edit was taken as a
  // request or that the command was handled twice.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("dispatcher: matrix_message ");
                          }),
            1);
}

// With the deployment's credentials file in place, an explicitly empty --matrix-sync-token
// keeps the dispatcher off chat (a test dispatcher must not chat as the real account).
TEST_F(DispatcherServiceTest, AnExplicitlyEmptySyncTokenSwitchesTheDiscoveredChatLoopOff) {
  standins::Homeserver homeserver;
  homeserver.addUser("sync-token", "@dispatcher:x");
  // The same entry starts the chat loop in the tests above, where the flag is absent. Here the
  // empty flag has to win over it, which shows that "given but empty" is told apart from "not
  // given".
  sandbox_.writeFile("home/.config/vorna/credentials.json",
                     R"({"vorna-dispatcher":{"matrix_token":"sync-token"}})");
  start({"--slot", a_.flag(), "--matrix-homeserver", homeserver.url(), "--matrix-sync-token", ""});
  ASSERT_TRUE(waitForLog("dispatcher: listening on :" + std::to_string(port_)));
  const auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: --matrix-sync-token is empty — no matrix sync loop"),
            lines.end())
      << dispatcher_->err();
  EXPECT_EQ(dispatcher_->err().find("matrix sync started"), std::string::npos);
  // Stronger than the log check: the homeserver is up and its address is configured, but no
  // request reached it.
  EXPECT_TRUE(homeserver.requests().empty());
}

// The state file is the owner's alone, whatever the umask and whatever an older run left.
TEST_F(DispatcherServiceTest, TheStateFileIsWrittenForItsOwnerOnly) {
  // The leftover stands at the state file's path plus ".tmp" and gets mode 0644. If a save took
  // that file over with its mode, group and others could read the state.
  sandbox_.writeFile("tmp/state.json.tmp", "left by an older run");
  std::filesystem::permissions(stateFile() + ".tmp", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
  start({"--slot", a_.flag()});
  // Slot a is free already, but the call still causes a save, which makes it a short way to get
  // the state file written.
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  ASSERT_TRUE(std::filesystem::exists(stateFile()));
  // The mask drops the special bits and the comparison is exact, so the mode must be 0600: read
  // and write for the owner and nothing for group or others.
  EXPECT_EQ(std::filesystem::status(stateFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace vorna::testing
