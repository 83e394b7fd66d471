// agent wakeup with a Matrix identity in the credentials file: chat messages from the
// stand-in homeserver become WAKEUP lines and hook runs; rooms named by posted events are
// watched from then on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "events/wakeup_event.h"
#include "listener_fixture.h"
#include "standins/homeserver.h"

namespace vorna::testing {
namespace {

constexpr const char* kMe = "@slot:hs";
constexpr const char* kHook = R"sh(d="$(dirname "$0")"
env | grep '^DISPATCH_' | sort > "$d/env"
cat > "$d/stdin"
touch "$d/done"
)sh";

class ListenerMatrixTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    homeserver_.addUser("slot-token", kMe);
    homeserver_.createRoom("!room:hs");
    homeserver_.join("!room:hs", kMe);
    homeserver_.postMessage("!room:hs", "@alice:hs", "from before the start");
    // A trailing "/" of the setting is dropped.
    sandbox_.setEnv("VORNA_HOMESERVER_URL", homeserver_.url() + "/");
    saveCredentials("slot-token", kMe);
  }

  void saveCredentials(const std::string& token, const std::string& mxid) {
    sandbox_.writeFile("credentials.json", R"({"other":{"matrix_token":"x"},")" + slot_ +
                                               R"(":{"matrix_token":")" + token +
                                               R"(","matrix_mxid":")" + mxid + R"("}})");
  }

  // Starts the listener and waits until its loop is past the initial sync.
  ServiceProcess startWithMatrix(const std::vector<std::string>& extra) {
    ServiceProcess listener = start(extra);
    EXPECT_TRUE(listener.waitForOutput("matrix sync: initial sync complete, entering loop\n"))
        << listener.err();
    return listener;
  }

  std::string wakeupLine(const std::string& room, const std::string& sender,
                         const std::string& text) const {
    return "WAKEUP " + buildChatEvent(room, sender, text);
  }

  standins::Homeserver homeserver_;
};

TEST_F(ListenerMatrixTest, ChatMessagesBecomeWakeupLinesAndRunTheHook) {
  const auto hookDir = sandbox_.makeDir("hook");
  sandbox_.writeFile("hook/hook.sh", kHook);
  ServiceProcess listener = startWithMatrix(
      {"--all", "--allow-sender", "@alice:hs", "--allow-sender", "@carol:hs", "--events",
       "action_run", "--on-dispatch", "sh " + (hookDir / "hook.sh").string()});

  homeserver_.postMessage("!room:hs", "@mallory:hs", "let me in");
  ASSERT_TRUE(
      listener.waitForOutput("matrix sync: dropping message from unlisted sender @mallory:hs\n"));
  homeserver_.postMessage("!room:hs", "@alice:hs", "fix <the> build");
  // Chat events bypass the --events filter.
  ASSERT_TRUE(waitForWakeupLines(1));
  EXPECT_EQ(wakeupLog(), wakeupLine("!room:hs", "@alice:hs", "fix <the> build") + "\n");
  ASSERT_TRUE(waitForFile(hookDir / "done"));
  const std::string event = buildChatEvent("!room:hs", "@alice:hs", "fix <the> build");
  EXPECT_EQ(sandbox_.readFile(hookDir / "stdin"), event);
  EXPECT_EQ(sandbox_.readFile(hookDir / "env"),
            "DISPATCH_DISPATCHER_URL=\n"
            "DISPATCH_INTENT=fix <the> build\n"
            "DISPATCH_ISSUE=0\n"
            "DISPATCH_MATRIX_ROOM_ID=!room:hs\n"
            "DISPATCH_REPO=\n"
            "DISPATCH_SENDER=@alice:hs\n"
            "DISPATCH_SLOT=\n");
  EXPECT_EQ(send("GET", "/pending").body, "[" + event + "]\n");

  // A long-poll is in flight: the listener does not wait for it.
  const auto status = terminate(listener);
  ASSERT_TRUE(status.has_value()) << "still running five seconds after SIGTERM";
  EXPECT_TRUE(status->success());
  const auto lines = splitLines(listener.err());
  for (const std::string want :
       {"matrix sync started as @slot:hs", "matrix sync: running as @slot:hs",
        "matrix sync: initial sync complete, entering loop", "shutting down...", "deregistered"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
  const auto started = std::find(lines.begin(), lines.end(), "matrix sync started as @slot:hs");
  const auto ready =
      std::find(lines.begin(), lines.end(), "wakeup listener ready on :" + std::to_string(port_));
  EXPECT_LT(started, ready);
}

TEST_F(ListenerMatrixTest, ARoomNamedByAPostedEventIsWatchedFromThenOn) {
  ServiceProcess listener = startWithMatrix({"--all", "--events", "issue_comment"});
  // Joined behind the loop's back: not watched. "!a..." sorts first, so by the time the
  // marker arrives the earlier message has been passed over.
  homeserver_.createRoom("!a-later:hs");
  homeserver_.join("!a-later:hs", kMe);
  homeserver_.postMessage("!a-later:hs", "@alice:hs", "unseen");
  homeserver_.postMessage("!room:hs", "@alice:hs", "marker");
  ASSERT_TRUE(waitForWakeupLines(1));

  // Filtered out by --events, yet its room is watched from now on.
  post(R"({"event":"dispatch","intent":"go","matrix_room_id":"!a-later:hs"})");
  homeserver_.postMessage("!a-later:hs", "@alice:hs", "seen");
  ASSERT_TRUE(waitForWakeupLines(2));
  EXPECT_EQ(wakeupLog(), wakeupLine("!room:hs", "@alice:hs", "marker") + "\n" +
                             wakeupLine("!a-later:hs", "@alice:hs", "seen") + "\n");
  ASSERT_TRUE(terminate(listener).has_value());
}

TEST_F(ListenerMatrixTest, ALoopThatCannotStartLeavesTheListenerServing) {
  saveCredentials("revoked-token", "");
  ServiceProcess listener = start();
  ASSERT_TRUE(listener.waitForOutput(
      "matrix sync exited: whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
      R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})"
      "\n"));
  EXPECT_NE(listener.err().find("matrix sync started as \n"), std::string::npos);
  post(R"({"event":"dispatch"})");
  EXPECT_EQ(wakeupLog(), "WAKEUP {\"event\":\"dispatch\"}\n");
  ASSERT_TRUE(terminate(listener).has_value());
}

}  // namespace
}  // namespace vorna::testing
