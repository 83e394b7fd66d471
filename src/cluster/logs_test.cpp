/*
 * Tests the logs command from query building to printed text, against a fake HTTP layer and a fake
 * clock. LogsTest runs runLogs with shared dependencies and counts how often the stop token is
 * asked for. FollowTest adds a handler that records the time window of each query and serves
 * prepared replies by poll number. Tests of the following mode set their replies and the sleep at
 * which to stop before they call run, because the handler and the clock hook read those members
 * while the loop is running.
 */
#include "cluster/logs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::errorOf;
using testing::TestDeps;

constexpr const char* kQueryRange = "http://loki.test/loki/api/v1/query_range";
constexpr int64_t kNow = 1767225600000000000;  // the fake clock's start, in nanoseconds

// The decoded query parameters of a request.
std::map<std::string, std::string> params(const std::string& url) {
  // Splits on & and = alone and leaves percent escapes as they are, which is enough for the
  // numeric start and end read from it.
  std::map<std::string, std::string> out;
  const size_t q = url.find('?');
  std::string rest = q == std::string::npos ? "" : url.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    // With no further & the rest becomes empty, which ends the loop: "start=5&end=9" leaves
    // "end=9" after the first round and "" after the second.
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    out[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return out;
}

// A reply of the log store: streams given as labels and (time stamp, line) values.
struct Stream {
  std::map<std::string, std::string> labels;
  std::vector<std::pair<std::string, std::string>> values;
};

// Builds the body the way the decoder expects it: data.result holds one object per stream, with
// its labels under "stream" and its pairs under "values".
std::string reply(const std::vector<Stream>& streams) {
  // Starts as an explicit array so that reply({}) is written as "result":[] and not as null.
  JsonMap result = JsonMap::array();
  for (const Stream& s : streams) {
    JsonMap values = JsonMap::array();
    // Since values is already an array, the two strings are appended as one nested array, such as
    // ["100","first"], and not as an object member.
    for (const auto& [ts, line] : s.values) values.push_back({ts, line});
    result.push_back({{"stream", s.labels}, {"values", values}});
  }
  return JsonMap{{"status", "success"}, {"data", {{"resultType", "streams"}, {"result", result}}}}
      .dump();
}

// Just enough options to pass the selector check. The rest keep their defaults, which the tests
// see as limit=100 and a window of 15 minutes.
LogsOptions agents() { return {.namespaceName = "agents", .lokiUrl = "http://loki.test"}; }

// Base for the tests that run the whole command. The callback given to runLogs counts its calls in
// armed_, so a test can tell whether the token was fetched: 0 times for a single query, once when
// following.
class LogsTest : public ::testing::Test {
 protected:
  void run(const LogsOptions& options) {
    runLogs(options, t_.deps(), [this]() -> const CancellationToken& {
      ++armed_;
      return stop_;
    });
  }

  TestDeps t_;
  // Handed out by reference, so it has to live as long as the run that watches it.
  CancellationToken stop_;
  int armed_ = 0;
};

// Pins the query text. A pod of letters, digits and hyphens is matched with =, while a dot, a star
// or a bar in it switches to the regex matcher =~, so "web.1" is a regex and "kube-slot-1-0" is
// not. The grep text becomes a |~ line filter after the selector, with its quotes, backslashes and
// tabs escaped.
TEST(LogQueryTest, SelectorTermsComeInFlagOrderWithExactOrRegexPodMatcher) {
  struct Case {
    LogsOptions options;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.namespaceName = "agents", .pod = "kube-slot-.*"},
       R"({namespace="agents", pod=~"kube-slot-.*"})"},
      {{.pod = "kube-slot-1-0"}, R"({pod="kube-slot-1-0"})"},
      {{.pod = "web.1"}, R"({pod=~"web.1"})"},
      {{.pod = "a|b"}, R"({pod=~"a|b"})"},
      {{.container = "agent"}, R"({container="agent"})"},
      {{.namespaceName = "ns", .pod = "p", .container = "c"},
       R"({namespace="ns", pod="p", container="c"})"},
      {{.namespaceName = "agents", .grep = "error"}, R"({namespace="agents"} |~ "error")"},
      {{.namespaceName = "a\"b", .grep = "say \"hi\"\\d\t"},
       R"({namespace="a\"b"} |~ "say \"hi\"\\d\t")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(buildLogQuery(c.options), c.want);
  }
}

// The unit is all the text after the number, blank included, which is why "2 days" fails on the
// unit " days". "0s" is a valid duration of zero, while an empty text is an error.
TEST(LogQueryTest, SinceGoesThroughTheDurationParserAndWrapsItsError) {
  EXPECT_EQ(parseSinceDuration("2h30m"), std::chrono::minutes(150));
  EXPECT_EQ(parseSinceDuration("0s"), std::chrono::nanoseconds(0));
  EXPECT_EQ(errorOf([] { parseSinceDuration("2 days"); }),
            "invalid duration \"2 days\" (use e.g. 15m, 1h, 2h30m): time: unknown unit \" "
            "days\" in duration \"2 days\"");
  EXPECT_EQ(errorOf([] { parseSinceDuration(""); }),
            "invalid duration \"\" (use e.g. 15m, 1h, 2h30m): time: invalid duration \"\"");
}

TEST_F(LogsTest, ItAsksForTheWindowUpToNowAsAFormEncodedQueryWithoutTimeOut) {
  t_.http.reply("GET", kQueryRange, 200, reply({}));
  LogsOptions options{.namespaceName = "agents",
                      .pod = "kube-slot-.*",
                      .since = "30m",
                      .limit = 7,
                      .grep = "err or",
                      .lokiUrl = "http://loki.test"};
  run(options);
  // The same options run again with an empty window, so the second request differs from the first
  // in its start alone.
  options.since = "0s";
  run(options);

  const auto sent = t_.http.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request.method, "GET");
  // Parameters come in key order, with blanks written as + and quotes as %22. The start is now
  // less 30 minutes: 1767225600 - 1800 = 1767223800 seconds, followed by nine zeros for
  // nanoseconds.
  EXPECT_EQ(
      sent[0].request.url,
      std::string(kQueryRange) +
          "?direction=forward&end=1767225600000000000&limit=7&query=%7Bnamespace%3D%22agents"
          "%22%2C+pod%3D~%22kube-slot-.%2A%22%7D+%7C~+%22err+or%22&start=1767223800000000000");
  EXPECT_TRUE(sent[0].request.headers.empty());
  EXPECT_EQ(sent[0].timeout, std::nullopt);
  // A zero --since asks for an empty window all the same.
  EXPECT_EQ(params(sent[1].request.url)["start"], std::to_string(kNow));
  EXPECT_EQ(params(sent[1].request.url)["end"], std::to_string(kNow));
  EXPECT_EQ(armed_, 0);
}

// The time stamp "x" reads as 0, so its line comes first, ahead of 50. Three lines share 300 and
// keep the order of the reply, which puts both of the first stream before "fourth". Trailing
// newlines are cut and one is printed per line, but the blank and the carriage return before them
// stay.
TEST_F(LogsTest, ItPrintsTheStreamsMergedByTimeStampWithTheirPrefixes) {
  t_.http.reply("GET", kQueryRange, 200,
                reply({{{{"pod", "web-1"}, {"container", "app"}, {"namespace", "agents"}},
                        {{"100", "first\n"}, {"300", "third\n\n\n"}, {"300", "third again"}}},
                       {{{"container", "agent"}}, {{"200", "second"}, {"300", "fourth"}}},
                       {{{"app", "bare"}}, {{"50", "no prefix \r"}, {"x", "not a number"}}}}));
  run(agents());
  EXPECT_EQ(t_.out.str(),
            "not a number\n"
            "no prefix \r\n"
            "[web-1][app] first\n"
            "[][agent] second\n"
            "[web-1][app] third\n"
            "[web-1][app] third again\n"
            "[][agent] fourth\n");
  EXPECT_EQ(t_.err.str(), "");
}

// The stub returns the same body whatever the query says, so any filtering seen here is done
// locally, on the prefixed line. "^error" therefore drops "[p][c] error: x" and keeps the line of
// the stream without labels. When the filter drops every line the output stays empty, because "No
// logs found." is printed for a reply without lines; a null result counts as such a reply.
TEST_F(LogsTest, TheLocalGrepSeesThePrefixAndNoLogsFoundNeedsAnEmptyReply) {
  struct Case {
    std::string grep;
    std::string body;
    std::string want;
  };
  const std::string lines =
      reply({{{{"pod", "p"}, {"container", "c"}}, {{"1", "error: x"}}}, {{}, {{"2", "error: y"}}}});
  const std::vector<Case> cases = {
      {"^error", lines, "error: y\n"},
      {"^\\[p\\]", lines, "[p][c] error: x\n"},
      {"^fatal", reply({{{{"pod", "p"}}, {{"1", "error: x"}}}}), ""},
      {"", reply({}), "No logs found.\n"},
      {"", R"({"data":{"result":null}})", "No logs found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grep + " " + c.body);
    // Fresh dependencies for each case keep the stub and the output of one from leaking into the
    // next.
    TestDeps t;
    t.http.reply("GET", kQueryRange, 200, c.body);
    LogsOptions options = agents();
    options.grep = c.grep;
    runLogs(options, t.deps(), [this]() -> const CancellationToken& { return stop_; });
    EXPECT_EQ(t.out.str(), c.want);
  }
}

// Each case breaks one step and checks the exact message. A null stub marks a case that has to
// fail before anything is sent. "selector before since" has two mistakes at once and so pins which
// of them is reported.
TEST_F(LogsTest, FailuresNameTheirStep) {
  struct Case {
    std::string name;
    LogsOptions options;
    std::function<void(testing::FakeHttp&)> stub;
    std::string want;
  };
  // The returned function captures status and body by value, because it is called after answer has
  // returned.
  const auto answer = [](int status, std::string body) {
    return
        [status, body](testing::FakeHttp& http) { http.reply("GET", kQueryRange, status, body); };
  };
  // The "transport" URL shows the defaults at work: limit=100 and a start 900 seconds before now,
  // 1767225600 - 900 = 1767224700. The "values" case has no "stream" member, which reads as an
  // empty set of labels, so decoding gets as far as the bad pair.
  const std::vector<Case> cases = {
      {"no selector",
       {.grep = "x", .lokiUrl = "http://loki.test"},
       nullptr,
       "at least one of --namespace, --pod, or --container is required"},
      {"selector before since",
       {.since = "bad", .lokiUrl = "http://loki.test"},
       nullptr,
       "at least one of --namespace, --pod, or --container is required"},
      {"since",
       {.namespaceName = "a", .since = "5x", .lokiUrl = "http://loki.test"},
       nullptr,
       "invalid duration \"5x\" (use e.g. 15m, 1h, 2h30m): time: unknown unit \"x\" in duration "
       "\"5x\""},
      {"grep",
       {.namespaceName = "a", .grep = "(open", .lokiUrl = "http://loki.test"},
       nullptr,
       "invalid --grep regex: missing ): (open"},
      {"url",
       {.namespaceName = "a", .lokiUrl = "ftp://loki.test"},
       nullptr,
       "parse \"ftp://loki.test/loki/api/v1/query_range\": Unsupported protocol"},
      {"transport", agents(), [](testing::FakeHttp& http) { http.refuse(kQueryRange); },
       "loki request: Get \"" + std::string(kQueryRange) +
           "?direction=forward&end=1767225600000000000&limit=100&query=%7Bnamespace%3D%22agents%"
           "22%7D&start=1767224700000000000\": Couldn't connect to server"},
      {"status", agents(), answer(502, "\n  bad gateway \n"), "loki HTTP 502: bad gateway"},
      {"201 is not 200", agents(), answer(201, reply({})), "loki HTTP 201: " + reply({})},
      {"not JSON", agents(), answer(200, "<html>"),
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"labels", agents(), answer(200, R"({"data":{"result":[{"stream":{"pod":1}}]}})"),
       "parsing response: field \"pod\": expected a string, got number"},
      {"values", agents(), answer(200, R"({"data":{"result":[{"values":[[1,"x"]]}]}})"),
       "parsing response: field \"values\": expected strings, got number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    if (c.stub) c.stub(t.http);
    EXPECT_EQ(errorOf([&] {
                runLogs(c.options, t.deps(),
                        [this]() -> const CancellationToken& { return stop_; });
              }),
              c.want);
    // A rejected option sends nothing, and a failed request is not tried again.
    EXPECT_EQ(t.http.requests().size(), c.stub ? 1u : 0u);
    EXPECT_EQ(t.out.str(), "");
  }
}

// Following: every 2 s one poll for the window since the previous one.
class FollowTest : public LogsTest {
 protected:
  // The handler stores the window as offsets from kNow, runs onPoll_, then picks the reply by its
  // number. Number 0 is the first query, before any sleep, and polls past the end of replies_ get
  // an empty result. Recording comes before onPoll_, so a hook that moves the clock cannot alter
  // the window just stored.
  FollowTest() {
    t_.http.on("GET", kQueryRange, [this](const net::HttpRequest& request) {
      auto p = params(request.url);
      windows_.push_back({std::stoll(p["start"]) - kNow, std::stoll(p["end"]) - kNow});
      const size_t poll = windows_.size() - 1;
      if (onPoll_) onPoll_(poll);
      if (poll < replies_.size()) return replies_[poll];
      return net::HttpResponse{200, {}, reply({})};
    });
    // Ends a loop that would otherwise go on: the token is cancelled during the sleep with this
    // number. With 4, the run makes the first query and three polls, since the poll after the
    // fourth sleep is not made.
    t_.clock.onSleep = [this] {
      if (t_.clock.sleeps().size() == stopAtSleep_) stop_.cancel();
    };
  }

  // All values go into one stream, so each printed line starts with "[p][c] ".
  static net::HttpResponse lines(std::vector<std::pair<std::string, std::string>> values) {
    return {200, {}, reply({{{{"pod", "p"}, {"container", "c"}}, std::move(values)}})};
  }

  LogsOptions following() {
    LogsOptions options = agents();
    options.follow = true;
    return options;
  }

  std::vector<std::pair<int64_t, int64_t>> windows_;  // relative to kNow, in nanoseconds
  std::vector<net::HttpResponse> replies_;
  std::function<void(size_t)> onPoll_;
  // The default 0 matches no sleep, so a test that follows must set this or cancel stop_ itself.
  size_t stopAtSleep_ = 0;
};

constexpr int64_t kSecond = 1000000000;

TEST_F(FollowTest, WindowsShareOnlyTheirBoundaryAndAFailedPollIsReportedAndSkipped) {
  // The third reply fails, yet the next window still starts at 4 s: the span from 2 s to 4 s is
  // not asked for again. The other stamps, 1 s and 5 s, lie inside the windows that return them.
  replies_ = {{200, {}, reply({})},
              lines({{std::to_string(kNow + kSecond), "one"}}),
              {500, {}, "store down\n"},
              lines({{std::to_string(kNow + 5 * kSecond), "two"}})};
  stopAtSleep_ = 4;
  run(following());

  EXPECT_EQ(armed_, 1);
  // The first window ends at now; each poll then asks from the previous end to its tick.
  const std::vector<std::pair<int64_t, int64_t>> want = {{-15 * 60 * kSecond, 0},
                                                         {0, 2 * kSecond},
                                                         {2 * kSecond, 4 * kSecond},
                                                         {4 * kSecond, 6 * kSecond}};
  EXPECT_EQ(windows_, want);
  EXPECT_EQ(t_.clock.sleeps(), std::vector<milliseconds>(4, milliseconds(2000)));
  // No "No logs found." while following, even after an empty first window.
  EXPECT_EQ(t_.out.str(), "[p][c] one\n[p][c] two\n");
  // The error goes to the error stream with the body's own newline trimmed and one added.
  EXPECT_EQ(t_.err.str(), "loki poll error: loki HTTP 500: store down\n");
}

// The first query takes 1.5 s, but the next window still starts at offset 0, the end of the first,
// and not at 1.5 s. Otherwise lines written during the slow query would be missed.
TEST_F(FollowTest, TheFirstPollStartsWhereTheFirstWindowEndedHoweverLongItTook) {
  replies_ = {lines({{std::to_string(kNow - kSecond), "old"}})};
  onPoll_ = [this](size_t poll) {
    if (poll == 0) t_.clock.advance(milliseconds(1500));  // a slow first query
  };
  stopAtSleep_ = 2;
  run(following());
  ASSERT_GE(windows_.size(), 2u);
  EXPECT_EQ(windows_[1].first, 0);
  EXPECT_EQ(t_.out.str(), "[p][c] old\n");
}

TEST_F(FollowTest, APollThatOutlastsTheTickIsFollowedAtOnceAndNoWindowIsLost) {
  onPoll_ = [this](size_t poll) {
    if (poll == 1) t_.clock.advance(seconds(5));  // from 2 s to 7 s
  };
  // The third sleep cancels, which leaves the first query and three polls.
  stopAtSleep_ = 3;
  run(following());
  // The tick of 4 s waited for the slow poll; the one of 6 s was dropped.
  const std::vector<std::pair<int64_t, int64_t>> want = {{-15 * 60 * kSecond, 0},
                                                         {0, 2 * kSecond},
                                                         {2 * kSecond, 4 * kSecond},
                                                         {4 * kSecond, 8 * kSecond}};
  // The late poll, made at 7 s, still asks only up to its own tick at 4 s. The next window starts
  // there and runs to 8 s, so it covers the span of the dropped tick.
  EXPECT_EQ(windows_, want);
  // 2 s to the first tick, no sleep before the late poll, 1 s from 7 s to the tick at 8 s, then 2
  // s more.
  EXPECT_EQ(t_.clock.sleeps(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(1000),
                                                          milliseconds(2000)}));
}

// The token is cancelled before the run, yet the first query is still made. The loop then ends
// without a poll and without a message on either stream.
TEST_F(FollowTest, ACancelledTokenEndsTheLoopBeforeTheNextPoll) {
  stop_.cancel();
  run(following());
  EXPECT_EQ(windows_.size(), 1u);
  EXPECT_EQ(t_.out.str(), "");
  EXPECT_EQ(t_.err.str(), "");
}

}  // namespace
}  // namespace vorna::cluster
