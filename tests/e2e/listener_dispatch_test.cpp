// agent wakeup with --on-dispatch and --event-pipe: the hook's environment and standard
// input, one hook at a time, the stream-json line in a real FIFO, the pipe time-out, and
// shutdown while a hook runs and a /thoughts stream is open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "events/wakeup_event.h"
#include "listener_fixture.h"

namespace vorna::testing {
namespace {

// The hook records its environment, input and runs in hook/; the intent "slow" waits for
// hook/release.
constexpr const char* kHook = R"sh(d="$(dirname "$0")"
echo $$ > "$d/pid.$DISPATCH_INTENT"
env | grep '^DISPATCH_' | sort > "$d/env.$DISPATCH_INTENT"
cat > "$d/stdin.$DISPATCH_INTENT"
echo "$DISPATCH_INTENT" >> "$d/runs"
echo "hook output for $DISPATCH_INTENT"
touch "$d/started.$DISPATCH_INTENT"
if [ "$DISPATCH_INTENT" = slow ]; then
  while [ ! -f "$d/release" ]; do sleep 0.02; done
fi
touch "$d/done.$DISPATCH_INTENT"
)sh";

class ListenerDispatchTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    hookDir_ = sandbox_.makeDir("hook");
    sandbox_.writeFile("hook/hook.sh", kHook);
    fifo_ = sandbox_.path("events.fifo");
  }
  std::vector<std::string> hookFlags() const {
    return {"--all", "--on-dispatch", "sh " + (hookDir_ / "hook.sh").string()};
  }
  ServiceProcess startWithPipe() {
    std::vector<std::string> flags = hookFlags();
    flags.insert(flags.end(), {"--event-pipe", fifo_.string()});
    return start(flags);
  }
  std::string hookFile(const std::string& name) const { return sandbox_.readFile(hookDir_ / name); }

  // Opens the FIFO for reading without waiting for a writer.
  int openReader() const {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    return ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  }
  // Reads `size` bytes that a writer puts into the FIFO.
  static std::string readPipe(int fd, size_t size) {
    std::string got;
    char buffer[65536];
    for (int i = 0; i < 2000 && got.size() < size; ++i) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        got.append(buffer, static_cast<size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return got;
  }

  std::filesystem::path hookDir_;
  std::filesystem::path fifo_;
};

TEST_F(ListenerDispatchTest, TheHookGetsTheEventAndOnlyOneRunsAtATime) {
  sandbox_.setEnv("DISPATCH_SLOT", "inherited");  // replaced for the hook
  ServiceProcess listener = start(hookFlags());
  const std::string slow =
      R"({"event":"dispatch","intent":"slow","repo":"lorimand/vorna","issue":42,"user":"alice",)"
      R"("title":"t","dispatcher_url":"http://127.0.0.1:18081"})";
  post(slow);
  ASSERT_TRUE(waitForFile(hookDir_ / "started.slow"));
  post(R"({"event":"dispatch","intent":"second"})");
  post(R"({"event":"issue_comment","intent":"not work"})");
  ASSERT_TRUE(
      listener.waitForOutput("dispatch received but on-dispatch already running — skipping\n"));
  sandbox_.writeFile("hook/release", "");
  ASSERT_TRUE(waitForFile(hookDir_ / "done.slow"));

  EXPECT_EQ(hookFile("stdin.slow"), slow);
  EXPECT_EQ(hookFile("env.slow"),
            "DISPATCH_DISPATCHER_URL=http://127.0.0.1:18081\n"
            "DISPATCH_INTENT=slow\n"
            "DISPATCH_ISSUE=42\n"
            "DISPATCH_MATRIX_ROOM_ID=\n"
            "DISPATCH_REPO=lorimand/vorna\n"
            "DISPATCH_SENDER=alice\n"
            "DISPATCH_SLOT=\n");
  // The hook's output goes to the listener's standard error, not into the WAKEUP log.
  EXPECT_TRUE(listener.waitForOutput("hook output for slow\n"));
  EXPECT_EQ(wakeupLog().find("hook output"), std::string::npos);
  ASSERT_TRUE(terminate(listener).has_value());
  EXPECT_EQ(hookFile("runs"), "slow\n");
}

TEST_F(ListenerDispatchTest, APipeWithAReaderGetsExactlyOneStreamJsonLinePerEvent) {
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  ServiceProcess listener = startWithPipe();

  const std::string dispatch =
      R"({"event":"dispatch","intent":"piped <now>","matrix_room_id":"!r:hs"})";
  const std::string ci =
      R"({"event":"action_run","title":"CI","branch":"main","status":"failure"})";
  post(dispatch);
  post(ci);
  const std::string want = formatStreamJSONMessage(dispatch) + formatStreamJSONMessage(ci);
  // Both writes ended before their requests were answered: whatever was written is there.
  EXPECT_EQ(readPipe(reader, want.size()), want);
  char more;
  EXPECT_LT(::read(reader, &more, 1), 1);
  EXPECT_EQ(want,
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[Dispatch] piped "
            "\\u003cnow\\u003e\\nMatrix room: !r:hs\"}}\n"
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"[CI notification] "
            "CI on branch \\\"main\\\": failure\"}}\n");
  ::close(reader);

  // Nobody reads any more: the next dispatch starts the hook. It is the only run, so the
  // piped dispatch never reached the hook.
  post(R"({"event":"dispatch","intent":"hooked"})");
  ASSERT_TRUE(waitForFile(hookDir_ / "done.hooked"));
  EXPECT_EQ(hookFile("runs"), "hooked\n");
  ASSERT_TRUE(terminate(listener).has_value());
}

TEST_F(ListenerDispatchTest, APipeNobodyReadsTimesOutAndTheHookRuns) {
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  ServiceProcess listener = startWithPipe();

  // Its pipe line (which names the room) is larger than the pipe holds.
  const std::string big =
      R"({"event":"dispatch","intent":"big","matrix_room_id":")" + std::string(100000, 'r') + "\"}";
  post(big);
  EXPECT_TRUE(listener.waitForOutput("event pipe write timed out — treating as no reader\n"));
  ASSERT_TRUE(waitForFile(hookDir_ / "done.big"));
  EXPECT_EQ(hookFile("stdin.big"), big);
  // The writer left behind completes its line once the reader catches up.
  const std::string line = formatStreamJSONMessage(big);
  EXPECT_EQ(readPipe(reader, line.size()), line);
  ::close(reader);
  ASSERT_TRUE(terminate(listener).has_value());
}

TEST_F(ListenerDispatchTest, ShutsDownWithinFiveSecondsWhileAHookRunsAndAStreamIsOpen) {
  ServiceProcess listener = start(hookFlags());
  post(R"({"event":"dispatch","intent":"slow"})");
  ASSERT_TRUE(waitForFile(hookDir_ / "started.slow"));
  EventStreamClient thoughts(port_, "/thoughts");
  ASSERT_TRUE(thoughts.waitFor(": waiting for session\n\n"));

  const auto status = terminate(listener);
  ASSERT_TRUE(status.has_value()) << "still running five seconds after SIGTERM";
  EXPECT_TRUE(status->success()) << listener.err();
  const auto lines = splitLines(listener.err());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "shutting down...");
  EXPECT_EQ(lines.back(), "deregistered");
  EXPECT_EQ(relay_.requests("DELETE", "/register").size(), 1u);
  // The hook outlives the listener; it is ours to end.
  ::kill(std::stoi(hookFile("pid.slow")), SIGTERM);
}

}  // namespace
}  // namespace vorna::testing
