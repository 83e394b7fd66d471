/*
 * Runs parseRunIndex and runCiStatus against a fake forge and a fake clock, so waits of an hour
 * take no real time. serveStatuses scripts the status seen by each poll, and the tests then
 * compare the error text, the printed output, the number of requests and the recorded sleeps. Poll
 * counts depend on the millisecond that serveStatuses adds per request.
 */
#include "forge/ci_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "forge/ci_test_support.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using namespace forge::testing;
using namespace std::chrono_literals;
using vorna::testing::errorOf;
using vorna::testing::TestDeps;

const std::string kRun12 = kApi + "actions/runs?run_number=12&limit=1";

TEST(ParseRunIndexTest, ItReadsASignAndDigitsAtTheStartAndIgnoresWhatFollows) {
  struct Case {
    std::string argument;
    int64_t run;
  };
  // INT64_MAX is the largest index accepted; one more is in the failing list below.
  const Case cases[] = {{"12", 12},   {"12abc", 12}, {"+7", 7},
                        {"-3", -3},   {"0012", 12},  {"9223372036854775807", INT64_MAX},
                        {"1.5e3", 1}, {"7 8", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(parseRunIndex(c.argument), c.run);
  }
  struct Bad {
    std::string argument, message;
  };
  // Leading blanks aren't skipped, so " 12" has no digits at its start and fails like "abc".
  const Bad bad[] = {
      {"abc", R"(invalid run index "abc": expected integer)"},
      {"", R"(invalid run index "": expected integer)"},
      {"-", R"(invalid run index "-": expected integer)"},
      {" 12", R"(invalid run index " 12": expected integer)"},
      {"#12", R"(invalid run index "#12": expected integer)"},
      {"9223372036854775808", R"(invalid run index "9223372036854775808": value out of range)"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.argument);
    EXPECT_EQ(errorOf([&] { parseRunIndex(b.argument); }), b.message);
  }
}

// The run's status goes through `statuses`, one per poll; the last one stays. Each poll takes
// a millisecond of the fake clock, as a real request takes some time.
void serveStatuses(TestDeps& t, std::vector<std::string> statuses) {
  // The fake copies its handler for each call: the count lives outside it.
  auto polls = std::make_shared<size_t>(0);
  // The handler holds a reference to t, which must outlive it. At least one status is needed, as
  // size() - 1 would wrap on an empty list.
  t.http.on("GET", kRun12, [&t, statuses, polls](const net::HttpRequest&) {
    // The deadline check is a strict comparison, so without this step a timeout of 0s would not
    // have passed after the first poll.
    t.clock.advance(1ms);
    const std::string& status = statuses[std::min((*polls)++, statuses.size() - 1)];
    return net::HttpResponse{200, {}, runsAnswer({{.id = 1, .index = 12, .status = status}})};
  });
}

// Supplies a token, which connectCi asks for, and options aimed at the fake forge. Tests that loop
// over cases build their own TestDeps, so that requests, output and sleeps start empty for each
// case.
class CiStatusTest : public ::testing::Test {
 protected:
  CiStatusTest() { t_.slot.vars["FORGEJO_TOKEN"] = "tok"; }

  static CiStatusOptions options(std::string run = "12") {
    CiStatusOptions opts;
    opts.host = kHost;
    opts.repo = kRepo;
    opts.runIndex = std::move(run);
    return opts;
  }

  TestDeps t_;
};

TEST_F(CiStatusTest, ItPollsUntilATerminalStatusPrintsItAndSucceedsOnlyOnSuccess) {
  struct Case {
    std::vector<std::string> statuses;
    size_t polls;
    std::string message;  // empty: success
  };
  // "blocked" and "unknown" aren't terminal, so polling goes on through them.
  const Case cases[] = {
      {{"success"}, 1, ""},
      {{"waiting", "running", "success"}, 3, ""},
      {{"running", "failure"}, 2, "run 12: failure"},
      {{"running", "running", "cancelled"}, 3, "run 12: cancelled"},
      {{"skipped"}, 1, "run 12: skipped"},
      {{"blocked", "unknown", "success"}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statuses.back());
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    serveStatuses(t, c.statuses);
    CiStatusOptions opts = options();
    opts.interval = 2500ms;
    EXPECT_EQ(errorOf([&] { runCiStatus(opts, t.deps()); }),
              c.message.empty() ? "(no error)" : c.message);
    EXPECT_EQ(t.out.str(), c.statuses.back() + "\n");
    EXPECT_EQ(t.http.requests().size(), c.polls);
    // Pauses fall between polls, with none after the last: three polls give two sleeps of 2500ms.
    EXPECT_EQ(t.clock.sleeps(), std::vector<std::chrono::milliseconds>(c.polls - 1, 2500ms));
    // The requests carry no timeout of their own; the one in the options limits the whole wait.
    for (const auto& sent : t.http.sent()) EXPECT_EQ(sent.timeout, std::nullopt);
  }
}

TEST_F(CiStatusTest, ItGivesUpAfterTheTimeOutNamingItInDurationForm) {
  struct Case {
    std::chrono::nanoseconds timeout, interval;
    size_t polls;
    std::string shown;
  };
  // Polls happen at multiples of the interval, and the first one past the deadline is the last.
  // For 30min at 15s, 120 sleeps reach 30min and the added milliseconds put poll 121 beyond it.
  // For 1500ms at 1s, the polls at about 0s and 1s are in time and the third is late.
  const Case cases[] = {
      {0s, 15s, 1, "0s"},  // a run in progress: one poll
      {30min, 15s, 121, "30m0s"}, {1h, 15min, 5, "1h0m0s"},
      {90s, 1min, 3, "1m30s"},    {1500ms, 1s, 3, "1.5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    serveStatuses(t, {"running"});
    CiStatusOptions opts = options();
    opts.timeout = c.timeout;
    opts.interval = c.interval;
    EXPECT_EQ(errorOf([&] { runCiStatus(opts, t.deps()); }),
              "timed out after " + c.shown + " waiting for run 12 (last status: running)");
    EXPECT_EQ(t.http.requests().size(), c.polls);
    EXPECT_EQ(t.out.str(), "");
  }
}

// The poll itself moves the clock past the deadline, so this passes because the terminal check
// comes first.
TEST_F(CiStatusTest, ARunAlreadyFinishedIsReportedEvenWithATimeOutOfZero) {
  serveStatuses(t_, {"failure"});
  CiStatusOptions opts = options();
  opts.timeout = 0s;
  EXPECT_EQ(errorOf([&] { runCiStatus(opts, t_.deps()); }), "run 12: failure");
  EXPECT_EQ(t_.out.str(), "failure\n");
}

TEST_F(CiStatusTest, AFailedPollEndsTheWaitAtOnce) {
  struct Case {
    int status;
    std::string body, message;
  };
  // An answer without a matching run is an error, whether the list is empty or absent. The HTTP
  // 500 body is kept as sent, with its leading space and newline.
  const Case cases[] = {
      {200, R"({"workflow_runs":[],"total_count":0})", "fetching run 12: run 12 not found"},
      {200, "{}", "fetching run 12: run 12 not found"},
      {500, " boom\n", "fetching run 12: HTTP 500:  boom\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    t.http.reply("GET", kRun12, c.status, c.body);
    // The message says 12, so it is the parsed number that is reported, not the argument "12abc".
    EXPECT_EQ(errorOf([&] { runCiStatus(options("12abc"), t.deps()); }), c.message);
    EXPECT_EQ(t.http.requests().size(), 1u);
    EXPECT_TRUE(t.clock.sleeps().empty());
  }
}

TEST_F(CiStatusTest, TheIndexIsCheckedBeforeTheTokenAndTheTokenBeforeAnyRequest) {
  TestDeps t;
  // No token is set here, so getting the index error proves that the index is looked at first.
  EXPECT_EQ(errorOf([&] { runCiStatus(options("abc"), t.deps()); }),
            R"(invalid run index "abc": expected integer)");
  EXPECT_EQ(errorOf([&] { runCiStatus(options("12"), t.deps()); }),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(t.http.requests().empty());
}

TEST_F(CiStatusTest, ATimeOutBeyondTheClocksRangeWaitsWithoutOverflowing) {
  // The first status isn't terminal, so the deadline check has to run: a sum that wrapped into the
  // past would time out before "success" is served.
  serveStatuses(t_, {"running", "success"});
  CiStatusOptions opts = options();
  opts.timeout = std::chrono::nanoseconds::max();
  runCiStatus(opts, t_.deps());
  EXPECT_EQ(t_.out.str(), "success\n");
}

}  // namespace
}  // namespace vorna::forge
