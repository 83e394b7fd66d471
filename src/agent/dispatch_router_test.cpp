#include "agent/dispatch_router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>
#include <thread>

#include "events/wakeup_event.h"
#include "support/sandbox.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Polls for a file with a deadline: hooks run on their own thread.
bool waitForFile(const fs::path& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

class DispatchRouterTest : public ::testing::Test {
 protected:
  std::string readFile(const fs::path& path) const { return sandbox_.readFile(path); }

  // A hook that appends its intent to runs.txt, keeps its environment and standard input,
  // and waits for `release` when asked to.
  std::string hook(bool waitForRelease = false) const {
    const std::string d = dir_.string();
    std::string command = "cat > '" + d + "/stdin.txt'; env | grep '^DISPATCH_' > '" + d +
                          "/env.txt'; echo \"$DISPATCH_INTENT\" >> '" + d + "/runs.txt'; ";
    if (waitForRelease) {
      command += "while [ ! -f '" + d + "/release' ]; do sleep 0.02; done; ";
    }
    return command + "echo ran > '" + d + "/done." + "'\"$DISPATCH_INTENT\"";
  }

  DispatchRouter router(const std::string& pipe, const std::string& hookCommand,
                        milliseconds pipeTimeout = kEventPipeTimeout) {
    return DispatchRouter(
        pipe, hookCommand,
        [this](const std::string& line) {
          std::lock_guard lock(mu_);
          log_.push_back(line);
        },
        pipeTimeout);
  }

  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  void makeFifo() { ASSERT_EQ(::mkfifo(pipe_.c_str(), 0600), 0); }

  // Opens the pipe for reading without waiting for a writer.
  int openReader() { return ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK); }

  // Reads `size` bytes from a pipe whose writer has opened it (or has already written and
  // closed it), then whatever else is there right away.
  static std::string readPipe(int fd, size_t size) {
    ::fcntl(fd, F_SETFL, 0);
    std::string got(size + 1, '\0');
    size_t have = 0;
    for (ssize_t n; have < size && (n = ::read(fd, got.data() + have, size - have)) > 0;) {
      have += static_cast<size_t>(n);
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const ssize_t extra = ::read(fd, got.data() + have, 1);
    got.resize(have + (extra > 0 ? 1 : 0));
    return got;
  }

  testing::Sandbox sandbox_;
  fs::path dir_ = sandbox_.makeDir("router");
  fs::path pipe_ = dir_ / "events.fifo";
  std::mutex mu_;
  std::vector<std::string> log_;
};

const std::string kDispatch =
    R"({"event":"dispatch","intent":"fix it","user":"alice","repo":"o/r","issue":42,)"
    R"("matrix_room_id":"!r:hs","dispatcher_url":"http://d"})";

TEST_F(DispatchRouterTest, WithoutAPipeADispatchStartsTheHookWithEnvironmentAndInput) {
  auto r = router("", hook());
  r.route("dispatch", kDispatch);
  ASSERT_TRUE(waitForFile(dir_ / "done.fix it"));
  EXPECT_EQ(readFile(dir_ / "stdin.txt"), kDispatch);
  std::string env = readFile(dir_ / "env.txt");
  for (const char* want :
       {"DISPATCH_INTENT=fix it\n", "DISPATCH_SENDER=alice\n", "DISPATCH_REPO=o/r\n",
        "DISPATCH_ISSUE=42\n", "DISPATCH_SLOT=\n", "DISPATCH_MATRIX_ROOM_ID=!r:hs\n",
        "DISPATCH_DISPATCHER_URL=http://d\n"}) {
    EXPECT_NE(env.find(want), std::string::npos) << want << " in\n" << env;
  }
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST(DispatchEnvironmentTest, ReadsTheEventLeniently) {
  struct Case {
    std::string event;
    std::vector<std::string> want;  // the seven values in order
  };
  const Case cases[] = {
      {R"({"event":"matrix_message","comment":"hello","user":"@a:hs","slot_name":"s1"})",
       {"hello", "@a:hs", "", "0", "s1", "", ""}},
      {R"({"intent":"","comment":"c","issue":"7","repo":3})", {"c", "", "", "0", "", "", ""}},
      {"not json", {"", "", "", "0", "", "", ""}},
      {R"({"issue":9223372036854775808})", {"", "", "", "0", "", "", ""}},
      {R"({"issue":9223372036854775807})", {"", "", "", "9223372036854775807", "", "", ""}},
      // Nested beyond the parser's limit: read as no JSON, never copied.
      {R"({"comment":"c","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
       {"", "", "", "0", "", "", ""}},
  };
  const char* names[] = {"DISPATCH_INTENT",        "DISPATCH_SENDER", "DISPATCH_REPO",
                         "DISPATCH_ISSUE",         "DISPATCH_SLOT",   "DISPATCH_MATRIX_ROOM_ID",
                         "DISPATCH_DISPATCHER_URL"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.substr(0, 80));
    const auto env = dispatchEnvironment(c.event);
    ASSERT_EQ(env.size(), 7u);
    for (size_t i = 0; i < env.size(); ++i) {
      EXPECT_EQ(env[i].name, names[i]);
      EXPECT_EQ(env[i].value, c.want[i]) << names[i];
    }
  }
}

TEST_F(DispatchRouterTest, ASecondDispatchWhileTheHookRunsIsSkipped) {
  auto r = router("", hook(true));
  r.route("dispatch", R"({"event":"dispatch","intent":"one"})");
  r.route("dispatch", R"({"event":"dispatch","intent":"two"})");
  EXPECT_EQ(log(), std::vector<std::string>{
                       "dispatch received but on-dispatch already running — skipping"});
  sandbox_.writeFile(dir_ / "release", "");
  ASSERT_TRUE(waitForFile(dir_ / "done.one"));
  EXPECT_EQ(readFile(dir_ / "runs.txt"), "one\n");
}

TEST_F(DispatchRouterTest, RunningOutOfMemoryWhileWaitingForTheHookEndsTheProcessClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::promise<void> never;
        // Writing the failed hook's line is where memory runs out.
        DispatchRouter r("", "exit 3", [](const std::string&) { throw std::bad_alloc(); });
        r.route("dispatch", kDispatch);
        never.get_future().wait_for(std::chrono::seconds(30));
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(1), "Error: out of memory in the on-dispatch hook's waiter\n");
}

TEST_F(DispatchRouterTest, ARouterThatGoesEndsItsThreadAndLeavesARunningHookToFinish) {
  {
    auto r = router("", hook(true));
    r.route("dispatch", R"({"event":"dispatch","intent":"one"})");
    ASSERT_TRUE(waitForFile(dir_ / "runs.txt"));  // the hook runs and waits for its release
  }
  // The router (and the thread that waited for the hook) is gone; the hook is not.
  sandbox_.writeFile(dir_ / "release", "");
  EXPECT_TRUE(waitForFile(dir_ / "done.one"));
  EXPECT_EQ(readFile(dir_ / "runs.txt"), "one\n");
  EXPECT_TRUE(log().empty());
}

TEST_F(DispatchRouterTest, APipeWithAReaderGetsTheEventAndTheHookDoesNotRun) {
  makeFifo();
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  auto r = router(pipe_.string(), hook());
  r.route("dispatch", R"({"event":"dispatch","intent":"piped"})");
  r.route("action_run", R"({"event":"action_run","title":"CI"})");
  const std::string first = formatStreamJSONMessage(R"({"event":"dispatch","intent":"piped"})");
  const std::string second = formatStreamJSONMessage(R"({"event":"action_run","title":"CI"})");
  EXPECT_EQ(readPipe(reader, first.size() + second.size()), first + second);
  ::close(reader);

  // With the reader gone the next dispatch starts the hook; it is the only run, so the piped
  // one never reached the hook.
  r.route("dispatch", R"({"event":"dispatch","intent":"hooked"})");
  ASSERT_TRUE(waitForFile(dir_ / "done.hooked"));
  EXPECT_EQ(readFile(dir_ / "runs.txt"), "hooked\n");
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(DispatchRouterTest, WithoutAReaderOnlyWorkKindsStartTheHook) {
  struct Case {
    bool fifo;
  };
  for (const Case c : {Case{true}, Case{false}}) {
    SCOPED_TRACE(c.fifo ? "fifo without reader" : "no pipe at the path");
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.fifo) makeFifo();
    auto r = router(pipe_.string(), hook());
    r.route("action_run", R"({"event":"action_run","intent":"ci"})");
    r.route("issue_comment", R"({"event":"issue_comment","intent":"comment"})");
    r.route("matrix_message", R"({"event":"matrix_message","comment":"chat"})");
    ASSERT_TRUE(waitForFile(dir_ / "done.chat"));
    EXPECT_EQ(readFile(dir_ / "runs.txt"), "chat\n");
    EXPECT_EQ(fs::exists(pipe_), c.fifo);  // never created
  }
}

TEST_F(DispatchRouterTest, AReaderThatDoesNotReadTimesOutAndTheHookRuns) {
  makeFifo();
  const int reader = openReader();
  ASSERT_GE(reader, 0);
  // The pipe line names the room: larger than the pipe's buffer, so the write blocks.
  const std::string big =
      R"({"event":"dispatch","intent":"big","matrix_room_id":")" + std::string(100000, 'x') + "\"}";
  auto r = router(pipe_.string(), hook(), milliseconds(100));
  r.route("dispatch", big);
  EXPECT_EQ(log(), std::vector<std::string>{"event pipe write timed out — treating as no reader"});
  ASSERT_TRUE(waitForFile(dir_ / "done.big"));
  EXPECT_EQ(readFile(dir_ / "stdin.txt"), big);
  // The writer left behind finishes once the reader catches up.
  const std::string line = formatStreamJSONMessage(big);
  EXPECT_EQ(readPipe(reader, line.size()), line);
  ::close(reader);
}

}  // namespace
}  // namespace vorna
