/*
 * Checks how a relay registration is encoded and sent, and how a background refresher repeats,
 * reports and stops its attempts. The HTTP cases script a fake with its replies before the call
 * and afterwards read back what was sent. The refresher cases run against a real concurrent task,
 * so they meet it through condition variables, promises and atomics. Whatever a callback captures
 * must therefore live for as long as the task can still run it.
 */
#include "events/relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "base/error.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna {
namespace {

TEST(AgentRegistrationTest, EncodingKeepsKeyOrderAndLeavesOutEmptyScope) {
  struct Case {
    AgentRegistration registration;
    std::string want;
  };
  const Case cases[] = {
      {{"lorimand/vorna", 12, "", "http://10.0.0.5:19999/wakeup"},
       R"({"repo":"lorimand/vorna","issue":12,"url":"http://10.0.0.5:19999/wakeup"})"},
      {{"o/r", 0, "", "http://h/wakeup"}, R"({"repo":"o/r","url":"http://h/wakeup"})"},
      {{"o/r", 7, "feat/x", "u"}, R"({"repo":"o/r","issue":7,"branch":"feat/x","url":"u"})"},
      {{"", 0, "b<&>", ""}, R"({"repo":"","branch":"b\u003c\u0026\u003e","url":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeAgentRegistration(c.registration), c.want);
  }
}

// The path is appended as plain text, so a base that ends in a slash gives two slashes in a row.
TEST(AgentRegistrationTest, RegisterURLUsesTheBaseUnchanged) {
  EXPECT_EQ(relayRegisterUrl("http://relay:8080"), "http://relay:8080/register");
  EXPECT_EQ(relayRegisterUrl("http://relay:8080/"), "http://relay:8080//register");
}

TEST(RelayClientTest, ItSendsTheRegistrationAsJsonAndReportsRefusalsWithTheReplyAsItIs) {
  const AgentRegistration registration{"o/r", 3, "", "http://10.0.0.5:19999/wakeup"};
  const std::string url = "http://relay.test/register";
  struct Case {
    const char* method;
    int status;
    std::string reply;
    std::string error;
  };
  // 200 and 204 pass, while 300 already counts as a refusal. The reply is appended untrimmed: "
  // busy\n" after "HTTP 503: " leaves two blanks in the middle and a line end at the close of the
  // message.
  const Case cases[] = {
      {"POST", 200, "ok", "(no error)"},
      {"DELETE", 204, "", "(no error)"},
      {"POST", 503, " busy\n", "relay returned HTTP 503:  busy\n"},
      {"DELETE", 300, "", "relay returned HTTP 300: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    testing::FakeHttp http;
    http.reply(c.method, url, c.status, c.reply);
    const RelayClient relay(http, "http://relay.test");
    EXPECT_EQ(testing::errorOf([&] { relay.relayCall(c.method, registration); }), c.error);
    // An ASSERT, because the next line reads element 0. The count of one also shows that a refused
    // call is not repeated.
    ASSERT_EQ(http.requests().size(), 1u);
    const net::HttpRequest sent = http.requests()[0];
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.url, url);
    EXPECT_EQ(testing::headerLines(sent), "Content-Type: application/json\n");
    EXPECT_EQ(sent.body, encodeAgentRegistration(registration));
  }
}

// The message names the full register URL but lacks the "relay returned HTTP" prefix, which
// belongs to replies that did arrive.
TEST(RelayClientTest, ATransportFailureComesBackUnchanged) {
  testing::FakeHttp http;
  http.refuse("http://relay.test/");
  EXPECT_EQ(testing::errorOf([&] {
              RelayClient(http, "http://relay.test").relayCall("POST", {"o/r", 0, "", "u"});
            }),
            "Post \"http://relay.test/register\": Couldn't connect to server");
}

// Records the reports of a refresher and lets a test wait for a number of them.
class ReportLog {
 public:
  // The callback keeps a pointer to this log, so the log must outlive the refresher; the tests
  // declare it first for that reason. The failure's text is copied into the line, so the exception
  // need not live past the call.
  RelayRefresher::Report report() {
    return [this](const std::exception* failure) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(failure == nullptr ? "ok" : std::string("failed: ") + failure->what());
      changed_.notify_all();
    };
  }
  // Blocks without a time limit until enough lines have arrived. More than `count` may be there by
  // then, so just the first ones are returned and the result stays exact.
  std::vector<std::string> waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return lines_.size() >= count; });
    return std::vector<std::string>(lines_.begin(), lines_.begin() + long(count));
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST(RelayRefresherTest, RepeatsAttemptsAndReportsEachOutcome) {
  ReportLog log;
  std::atomic<int> attempts{0};
  RelayRefresher refresher(
      [&attempts] {
        // Counting starts at 1, so odd attempts succeed and even ones throw: attempts 1 to 4 give
        // ok, failed, ok, failed, the four lines expected below.
        if (++attempts % 2 == 0) throw Error("relay returned HTTP 502: bad gateway");
      },
      log.report(), std::chrono::milliseconds(1));
  EXPECT_EQ(log.waitFor(4),
            (std::vector<std::string>{"ok", "failed: relay returned HTTP 502: bad gateway", "ok",
                                      "failed: relay returned HTTP 502: bad gateway"}));
  refresher.stop();
  int after = attempts.load();
  refresher.stop();  // a second stop is harmless
  EXPECT_EQ(attempts.load(), after);
}

TEST(RelayRefresherTest, RunningOutOfMemoryInTheTaskEndsTheProcessClearly) {
  // The threadsafe style starts the test program afresh for the death test instead of going on
  // from a bare fork, which matters where threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Where memory runs out: in the attempt and again in reporting it, or in reporting a
  // failure that was not about memory.
  const std::pair<RelayRefresher::Attempt, const char*> cases[] = {
      {[] { throw std::bad_alloc(); }, "attempt out of memory"},
      {[] { throw Error("relay returned HTTP 503"); }, "attempt failed"},
  };
  for (const auto& [attempt, name] : cases) {
    SCOPED_TRACE(name);
    // The promise is never set, so the wait just gives the task time to end the process. If that
    // has not happened after 30 seconds, _Exit(2) ends the child with a code other than the
    // expected 1, and the test fails instead of hanging.
    EXPECT_EXIT(
        {
          std::promise<void> never;
          RelayRefresher refresher(
              attempt, [](const std::exception*) { throw std::bad_alloc(); },
              std::chrono::milliseconds(1));
          never.get_future().wait_for(std::chrono::seconds(30));
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(1), "Error: out of memory in the relay refresh\n");
  }
}

// With the default interval, a stop that merely waited for the task would block for hours. The
// count of 0 also shows that the first attempt comes after an interval, not at once.
TEST(RelayRefresherTest, StopWakesTheWaitingTaskWithoutAnAttempt) {
  std::atomic<int> attempts{0};
  ReportLog log;
  {
    RelayRefresher refresher([&attempts] { ++attempts; }, log.report());  // 12 hours
    refresher.stop();  // returns only once the task has ended
  }
  EXPECT_EQ(attempts.load(), 0);
}

TEST(RelayRefresherTest, StopDoesNotWaitForAnAttemptThatHangs) {
  ReportLog log;
  // Shared ownership, since the attempt outlives the refresher and may even outlast this function.
  // The lambda's copies keep the promise, the flag and the gate alive until it is done.
  auto started = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::shared_future<void> gate = release->get_future().share();
  {
    RelayRefresher refresher(
        [started, gate, ended] {
          started->set_value();
          gate.wait();  // a relay that never answers
          *ended = true;
        },
        log.report(), std::chrono::milliseconds(1));
    // Without this wait, stop() could run before the attempt began, and the case would say nothing
    // about one in flight.
    started->get_future().wait();
    refresher.stop();
  }
  EXPECT_FALSE(ended->load());  // stop returned while the attempt was still in flight
  release->set_value();         // the task ends on its own, reporting nothing
}

}  // namespace
}  // namespace vorna
