// `vorna logs` against the stand-in log store: the query it sends, what it prints, its
// failures, and the follow loop run until a signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/query_fixture.h"
#include "standins/log_store.h"
#include "support/fake_http_server.h"
#include "support/sandbox.h"
#include "support/test_util.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

using standins::LogStore;

// Nanoseconds in a second. The store's timestamps and query bounds are Unix nanoseconds, and the
// 64-bit type keeps products such as 300 * kSecond, 300,000,000,000, from overflowing a 32-bit
// int.
constexpr int64_t kSecond = 1000000000;

const LogStore::Labels kSlot1{
    {"namespace", "agents"}, {"pod", "kube-slot-1-0"}, {"container", "agent"}};
const LogStore::Labels kSlot2{
    {"namespace", "agents"}, {"pod", "kube-slot-2-0"}, {"container", "agent"}};
// Shares its pod with kSlot1 and differs in the container alone, so a query by pod returns both
// streams and a query that adds the agent container drops this one.
const LogStore::Labels kSidecar{
    {"namespace", "agents"}, {"pod", "kube-slot-1-0"}, {"container", "proxy"}};
// Has neither a pod nor a container label, so its lines are printed without a bracketed prefix.
const LogStore::Labels kNoPod{{"namespace", "agents"}, {"job", "cleanup"}};
const LogStore::Labels kOther{{"namespace", "web"}, {"pod", "web-0"}, {"container", "app"}};

// The real binary with the stand-in log store as the deployment's log store.
class LogsCommandTest : public ::testing::Test {
 protected:
  // The address goes in through the environment, so commands in this sandbox need no flag to find
  // the store. A test that passes --loki-url overrides it.
  LogsCommandTest() { sandbox_.setEnv("VORNA_LOKI_URL", store_.url()); }

  RunResult vorna(std::vector<std::string> args) {
    args.insert(args.begin(), "logs");
    return runVorna(sandbox_, std::move(args));
  }

  // Lines `seconds` seconds old.
  void addAgo(const LogStore::Labels& labels, int seconds, const std::string& line) {
    // Ages count back from one fixed instant, so two lines added with the same `seconds` get equal
    // timestamps, which the tie in the interleaving test depends on.
    store_.add(labels, now_ - seconds * kSecond, line);
  }

  Sandbox sandbox_;
  LogStore store_;
  const int64_t now_ = standins::unixNanosNow();
};

TEST_F(LogsCommandTest, ItAsksForTheWindowAndPrintsTheStreamsInterleavedByTime) {
  addAgo(kSlot1, 50, "slot one starts");
  // The trailing newlines are dropped when the line is printed: the expected output has one line
  // break after it and no blank line.
  addAgo(kSlot1, 30, "slot one again\n\n");
  addAgo(kSlot2, 40, "slot two starts");
  addAgo(kSlot2, 30, "slot two, same instant");
  addAgo(kNoPod, 45, "cleanup ran");
  addAgo(kOther, 35, "another namespace");
  addAgo(kSlot1, 600, "older than the window");

  // The window's end is a clock reading made by the command, so it can't be known exactly. Reading
  // the same clock before and after the run gives the bounds it must fall between.
  const int64_t before = standins::unixNanosNow();
  const RunResult r = vorna({"--namespace", "agents", "--since", "5m", "--limit", "50"});
  const int64_t after = standins::unixNanosNow();

  expectCleanSuccess(r);
  EXPECT_EQ(r.out,
            "[kube-slot-1-0][agent] slot one starts\n"
            "cleanup ran\n"
            "[kube-slot-2-0][agent] slot two starts\n"
            "[kube-slot-1-0][agent] slot one again\n"
            "[kube-slot-2-0][agent] slot two, same instant\n");
  const auto queries = store_.queries();
  ASSERT_EQ(queries.size(), 1u);
  const LogStore::Query& q = queries[0];
  EXPECT_EQ(q.query, "{namespace=\"agents\"}");
  // Exact equality holds because both bounds come from one instant. Two separate clock readings
  // would make the window slightly longer or shorter than 5m.
  EXPECT_EQ(q.end - q.start, 300 * kSecond);
  EXPECT_GE(q.end, before);
  EXPECT_LE(q.end, after);
  // The parameters are in alphabetical order and the selector is percent-encoded: { is %7B, = is
  // %3D, a quote is %22 and } is %7D. The bounds are taken from the recorded query because they
  // change with each run.
  EXPECT_EQ(q.rawQuery,
            "direction=forward&end=" + std::to_string(q.end) +
                "&limit=50&query=%7Bnamespace%3D%22agents%22%7D&start=" + std::to_string(q.start));
}

TEST_F(LogsCommandTest, TheFlagsMakeTheSelectorAndTheLineFilter) {
  addAgo(kSlot1, 30, "say \"hi\" to the proxy");
  addAgo(kSidecar, 20, "proxy: say \"hi\"");
  addAgo(kSlot2, 10, "slot two: say \"hi\"");
  addAgo(kOther, 5, "say \"hi\" from the web");
  struct Case {
    std::vector<std::string> args;
    std::string query;
    std::string out;
  };
  // A pod value with pattern characters is matched with =~, a plain name with =. In the third case
  // the store does find the slot two line, but its printed form starts with "[kube-slot-2-0]", so
  // the command's own pass over the pattern drops it and the output is empty.
  const std::vector<Case> cases = {
      {{"-p", "kube-slot-1-0"},
       "{pod=\"kube-slot-1-0\"}",
       "[kube-slot-1-0][agent] say \"hi\" to the proxy\n"
       "[kube-slot-1-0][proxy] proxy: say \"hi\"\n"},
      {{"-n", "agents", "-p", "kube-slot-.*", "-c", "agent"},
       "{namespace=\"agents\", pod=~\"kube-slot-.*\", container=\"agent\"}",
       "[kube-slot-1-0][agent] say \"hi\" to the proxy\n"
       "[kube-slot-2-0][agent] slot two: say \"hi\"\n"},
      {{"--container", "agent", "--grep", "^slot .*\"hi\"$"},
       "{container=\"agent\"} |~ \"^slot .*\\\"hi\\\"$\"",
       ""},
      {{"-c", "app", "--grep", "say \"hi\""},
       "{container=\"app\"} |~ \"say \\\"hi\\\"\"",
       "[web-0][app] say \"hi\" from the web\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The store keeps its queries across the cases, so the check is relative: one more than
    // before. It also makes sure that back() below is this case's query and not the previous
    // one's.
    const size_t asked = store_.queries().size();
    const RunResult r = vorna(c.args);
    expectCleanSuccess(r);
    EXPECT_EQ(r.out, c.out);
    ASSERT_EQ(store_.queries().size(), asked + 1);
    EXPECT_EQ(store_.queries().back().query, c.query);
  }
}

TEST_F(LogsCommandTest, TheGrepSeesThePrefixAndNoLogsFoundMeansAnEmptyWindow) {
  addAgo(kSlot1, 30, "error: disk full");
  addAgo(kSlot1, 20, "error: disk still full");
  addAgo(kNoPod, 10, "error: job failed");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The pattern is applied twice, by the store to the raw line and by the command to the prefixed
  // one. With --limit 1 the older of the two disk lines is printed, since the query runs forward
  // in time.
  const std::vector<Case> cases = {
      // The store finds all three; the prefixed ones no longer start with "error".
      {{"-n", "agents", "--grep", "^error"}, "error: job failed\n"},
      {{"-p", "kube-slot-1-0", "--grep", "^error"}, ""},
      // The store matches the raw lines, which carry no prefix.
      {{"-p", "kube-slot-1-0", "--grep", "^\\[kube-slot-1-0\\]"}, "No logs found.\n"},
      {{"-p", "kube-slot-1-0", "--grep", "disk", "--limit", "1"},
       "[kube-slot-1-0][agent] error: disk full\n"},
      {{"-n", "empty"}, "No logs found.\n"},
      {{"-n", "agents", "--since", "0s"}, "No logs found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const RunResult r = vorna(c.args);
    expectCleanSuccess(r);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(LogsCommandTest, FailuresEndTheCommandWithTheirStep) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int failWith = 0;  // a status the store answers with first
    std::string body{};
  };
  // The second case also has a bad duration and a bad pattern, yet reports the missing selector,
  // which fixes the order of the checks. A 204 is a failure too, although it is in the success
  // range, and its empty body leaves nothing after the colon.
  const std::vector<Case> cases = {
      {{}, "at least one of --namespace, --pod, or --container is required"},
      {{"--since", "soon", "--grep", "("},
       "at least one of --namespace, --pod, or --container is required"},
      {{"-n", "agents", "--since", "1d"},
       "invalid duration \"1d\" (use e.g. 15m, 1h, 2h30m): time: unknown unit \"d\" in duration "
       "\"1d\""},
      {{"-n", "agents", "--grep", "(open"}, "invalid --grep regex: missing ): (open"},
      {{"-n", "agents", "--loki-url", "ftp://logs.test"},
       "parse \"ftp://logs.test/loki/api/v1/query_range\": Unsupported protocol"},
      {{"-n", "agents"}, "loki HTTP 503: overloaded", 503, " overloaded \n"},
      {{"-n", "agents"}, "loki HTTP 204: ", 204, ""},
      {{"-n", "agents"},
       "parsing response: field \"data\": expected an object, got array",
       200,
       "{\"data\":[]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Set up right before the run, because it applies to the next query to arrive. Cases that stop
    // before querying leave it unset.
    if (c.failWith != 0) store_.failNext(c.failWith, c.body);
    expectCommandFailure(vorna(c.args), c.message);
  }
  // The last three cases reached the store, once each, so a failed query is not repeated. The
  // first five ended without asking it anything.
  EXPECT_EQ(store_.queries().size(), 3u);
}

// A store with multi-tenancy on refuses a query without a tenant; the tenant comes from
// --tenant or VORNA_LOKI_TENANT, and no header is sent when neither is set.
TEST_F(LogsCommandTest, TheTenantGoesIntoXScopeOrgIdWhenSet) {
  store_.requireTenant("team-a");
  addAgo(kSlot1, 30, "hello");
  expectCommandFailure(vorna({"-n", "agents"}), "loki HTTP 401: no org id");
  RunResult r = vorna({"-n", "agents", "--tenant", "team-a"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out, "[kube-slot-1-0][agent] hello\n");
  // The store accepts team-b but holds no lines for it, so the result is an empty window and not a
  // refusal. The run after this one shows that --tenant wins over the variable.
  sandbox_.setEnv("VORNA_LOKI_TENANT", "team-b");
  r = vorna({"-n", "agents"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out, "No logs found.\n");
  r = vorna({"-n", "agents", "--tenant", "team-a"});
  EXPECT_EQ(r.out, "[kube-slot-1-0][agent] hello\n");
  const auto queries = store_.queries();
  ASSERT_EQ(queries.size(), 4u);
  EXPECT_EQ(queries[0].tenant, "");
  EXPECT_EQ(queries[1].tenant, "team-a");
  EXPECT_EQ(queries[2].tenant, "team-b");
  EXPECT_EQ(queries[3].tenant, "team-a");
  // A line break in the value would end the header early and start another one. The command
  // refuses it before sending, so the query count below stays at four.
  expectCommandFailure(vorna({"-n", "agents", "--tenant", "a\r\nX-Evil: 1"}),
                       "invalid tenant \"a\\r\\nX-Evil: 1\"");
  EXPECT_EQ(store_.queries().size(), 4u);
}

TEST_F(LogsCommandTest, AnUnreachableStoreIsALokiRequestError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort());
  const RunResult r = vorna({"-n", "agents", "--loki-url", url});
  // The URL in the message carries the window's bounds, which differ from run to run, so the text
  // is checked up to "end=" and again from the closing quote.
  const std::string prefix =
      "loki request: Get \"" + url + "/loki/api/v1/query_range?direction=forward&end=";
  const std::string suffix = "\": Couldn't connect to server";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + prefix)) << r.err;
  EXPECT_TRUE(r.err.ends_with(suffix + "\n")) << r.err;
}

TEST_F(LogsCommandTest, FollowPrintsNewLinesSurvivesAFailedPollAndEndsOnSigterm) {
  addAgo(kSlot1, 60, "before");
  ServiceProcess logs = startVorna(sandbox_, {"logs", "-n", "agents", "-f"});
  // Waiting for this line proves that the first window has been answered, so the next line added
  // gets a later timestamp and has to come from a poll.
  ASSERT_TRUE(logs.waitForOutput("[kube-slot-1-0][agent] before\n")) << logs.err();

  store_.addNow(kSlot1, "during the first poll window");
  ASSERT_TRUE(logs.waitForOutput("during the first poll window")) << logs.err();
  store_.failNext(500, "store down\n");
  ASSERT_TRUE(logs.waitForOutput("loki poll error: loki HTTP 500: store down\n")) << logs.out();
  // Added after the error has been seen, since the window of the failed poll is not asked for
  // again. A line stamped inside that window would not be printed.
  store_.addNow(kSlot2, "after the failure");
  ASSERT_TRUE(logs.waitForOutput("after the failure")) << logs.err();

  logs.signal(SIGTERM);
  const auto status = logs.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(logs.out(),
            "[kube-slot-1-0][agent] before\n"
            "[kube-slot-1-0][agent] during the first poll window\n"
            "[kube-slot-2-0][agent] after the failure\n");
  EXPECT_EQ(logs.err(), "loki poll error: loki HTTP 500: store down\n");

  // Every window begins where the one before it ended.
  const auto queries = store_.queries();
  // The first window, the poll that found the second line, the failed poll and the one after it
  // make four. Idle polls in between may add more. Without --since the first window is 15 minutes.
  ASSERT_GE(queries.size(), 4u);
  EXPECT_EQ(queries[0].end - queries[0].start, 15 * 60 * kSecond);
  for (size_t i = 1; i < queries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(queries[i].start, queries[i - 1].end);
    EXPECT_GT(queries[i].end, queries[i].start);
    EXPECT_EQ(queries[i].query, "{namespace=\"agents\"}");
  }
}

TEST_F(LogsCommandTest, FollowWithNothingFoundPrintsNothingAndEndsOnSigint) {
  ServiceProcess logs = startVorna(sandbox_, {"logs", "--pod", "nobody", "--follow"});
  // The second query is the first poll: the loop is listening for signals by then.
  ASSERT_TRUE(store_.waitForQueries(2, kDefaultWait)) << logs.err();
  logs.signal(SIGINT);
  const auto status = logs.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe();
  // In follow mode an empty first window doesn't print "No logs found.", and ending on the signal
  // leaves no message either.
  EXPECT_EQ(logs.out(), "");
  EXPECT_EQ(logs.err(), "");
}

// The log store's client has no time-out: a poll that hangs must not keep the command from
// ending on a signal.
TEST(LogsFollowStopTest, SigtermEndsTheCommandWithinASecondWhileAPollHangs) {
  // These four are declared before the server because its handler holds references to them. Locals
  // are destroyed in reverse order, so they outlive it.
  std::mutex mu;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> calls = 0;
  FakeHttpServer store;
  store.on("GET", "/loki/api/v1/query_range", [&](const RecordedRequest&) {
    if (++calls > 1) {  // every poll after the first window hangs
      std::unique_lock lock(mu);
      // The 30 seconds limit the wait if the release below is never reached. The predicate covers
      // a release that came before the wait began, as well as spurious wake-ups.
      released.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    }
    return FakeHttpServer::json(200, R"({"status":"success","data":{"result":[]}})");
  });
  Sandbox sandbox;
  ServiceProcess logs =
      startVorna(sandbox, {"logs", "-n", "agents", "-f", "--loki-url", store.url()});
  ASSERT_TRUE(store.waitForRequests(2, kDefaultWait)) << logs.err();
  logs.signal(SIGTERM);
  const auto status = logs.waitExit(std::chrono::seconds(1));
  {
    // The handler is let go before the assertions, because a failed ASSERT_TRUE returns at once
    // and would leave it waiting. Setting the flag under the lock keeps the handler from missing
    // the notification between its check and its sleep.
    std::lock_guard lock(mu);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(status.has_value()) << "still running a second after SIGTERM";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_EQ(logs.out(), "");
  EXPECT_EQ(logs.err(), "");
}

}  // namespace
}  // namespace vorna::testing
