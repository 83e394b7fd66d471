#include "dispatcher/status_view.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/json.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/status_command.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::dispatcher {
namespace {

using testing::DispatcherTest;

TEST(DecisionLogTest, ItKeepsTheNewestDecisionsUpToItsCapacityNewestFirst) {
  DecisionLog log(3);
  for (int i = 1; i <= 5; ++i) log.add({Timestamp{}, "queued", "r" + std::to_string(i), "o/r", i});
  const auto recent = log.recent();
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0].reason, "r5");
  EXPECT_EQ(recent[2].reason, "r3");
  EXPECT_EQ(log.recent(1).size(), 1u);
}

TEST(DecisionLogTest, AWaitingRequestKeepsItsFirstTimeUntilItLeavesTheQueue) {
  DecisionLog log;
  const Timestamp first = parseRfc3339("2024-05-01T10:00:00Z");
  log.queued("o/r", 7, first);
  log.queued("o/r", 7, parseRfc3339("2024-05-01T10:05:00Z"));  // an update of the same request
  EXPECT_EQ(log.waitingSince("o/r", 7)->at, first.at);
  EXPECT_FALSE(log.waitingSince("o/r", 8));
  log.dequeued("o/r", 7);
  EXPECT_FALSE(log.waitingSince("o/r", 7));
}

class StatusViewTest : public DispatcherTest {};

// Given two slots and a burst of requests, the view shows who works on what, the queue in
// order with waiting times, and each decision's reason; tokens never appear.
TEST_F(StatusViewTest, ItShowsAssignQueueRefuseAndFreeWithTheirReasons) {
  network->addSlot("http://s1", "slot-1");
  network->addSlot("http://s2", "slot-2");
  DispatcherConfig config = configFor({{"slot-1", "http://s1", "secret-token-1", ""},
                                       {"slot-2", "http://s2", "secret-token-2", "!room:x"}});
  config.statusPage = {"https://forge.test", network, std::chrono::milliseconds(0)};
  auto d = make(std::move(config));
  wakeup(*d, comment(7, "/claude fix it"));
  wakeup(*d, comment(8, "/claude and this"));
  now.at += std::chrono::seconds(90);
  wakeup(*d, comment(7, "/claude also the docs"));
  wakeup(*d, comment(9, "/claude <img src=x onerror=alert(1)>"));
  now.at += std::chrono::seconds(30);
  for (int issue = 10; issue < 10 + static_cast<int>(kQueueLimit); ++issue) {
    wakeup(*d, comment(issue, "/claude more"));
  }

  const StatusView view = d->statusView();
  ASSERT_EQ(view.slots.size(), 2u);
  const SlotStatus& s1 = view.slots[0];
  EXPECT_EQ(s1.name, "slot-1");
  EXPECT_EQ(s1.status, "busy");
  EXPECT_EQ(s1.issue, 7);
  EXPECT_EQ(s1.issueUrl, "https://forge.test/o/r/issues/7");
  EXPECT_EQ(s1.busySeconds, 120);
  EXPECT_EQ(s1.listener, "answers");
  EXPECT_EQ(s1.thoughtsUrl, "http://s1/thoughts");
  EXPECT_EQ(view.slots[1].issue, 8);

  ASSERT_EQ(view.queue.size(), kQueueLimit);
  EXPECT_EQ(view.queue[0].issue, 9);
  EXPECT_EQ(view.queue[0].intent, "<img src=x onerror=alert(1)>");
  EXPECT_EQ(view.queue[0].waitingSeconds, 30);
  EXPECT_EQ(view.queue[0].source, "forge");

  std::vector<std::string> reasons;
  for (const auto& decision : view.decisions) reasons.push_back(decision.reason);
  ASSERT_GE(reasons.size(), 4u);
  EXPECT_EQ(reasons[0], "refused: queue full (20 waiting); o/r#29 was not queued");
  EXPECT_EQ(reasons[reasons.size() - 1], "assigned: o/r#7 to slot-1, a free slot");
  EXPECT_EQ(reasons[reasons.size() - 3], "sticky: slot-1 already works on o/r#7");
  EXPECT_EQ(reasons[reasons.size() - 4], "queued: all 2 slots busy; o/r#9 waits at place 1");

  const std::string json = encodeStatusView(view);
  EXPECT_EQ(json.find("secret-token"), std::string::npos);
  EXPECT_EQ(json.find("<img"), std::string::npos);  // written as \u003c in the JSON
  EXPECT_EQ(decodeStatusView(json), view);

  // A freed slot reads free at once, and the freeing is a decision of its own.
  network->off("http://s2");
  call(*d, "POST", "/slot/free", R"({"slot":"slot-1"})");
  d->waitForDrains();
  const StatusView after = d->statusView();
  EXPECT_EQ(after.slots[1].listener, "no answer");
  bool sawFree = false;
  for (const auto& decision : after.decisions) {
    sawFree = sawFree || decision.reason == "freed: slot-1 reported its work done";
  }
  EXPECT_TRUE(sawFree);
}

// 200 concurrent GETs of /status.json share one round of probes: one /healthz per slot, not one per
// caller (a thread and a probe per slot for each caller once made 9,004 threads from 1,000 GETs).
TEST_F(StatusViewTest, ConcurrentCallersShareOneRoundOfProbes) {
  std::vector<SlotConfig> configs;
  for (int i = 1; i <= 8; ++i) {
    const std::string name = "slot-" + std::to_string(i);
    network->addSlot("http://s" + std::to_string(i), name);
    configs.push_back({name, "http://s" + std::to_string(i), "", ""});
  }
  network->off("http://s8");
  DispatcherConfig config = configFor(configs);
  config.statusPage = {"https://forge.test", network, std::chrono::hours(1)};
  auto d = make(std::move(config));
  net::HttpServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  net::HttpServer server(d->Router(), options);
  server.start();
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/status.json";
  std::vector<std::thread> callers;
  std::vector<net::HttpResponse> answers(200);
  for (size_t i = 0; i < answers.size(); ++i) {
    callers.emplace_back([&, i] {
      net::HttpRequest request;
      request.url = url;
      try {
        answers[i] = net::HttpClient(std::chrono::seconds(30)).send(request);
      } catch (const Error& e) {
        answers[i].body = e.what();
      }
    });
  }
  for (auto& caller : callers) caller.join();
  server.stop();
  size_t probes = 0;
  for (const auto& r : network->requests()) probes += r.url.ends_with("/healthz") ? 1 : 0;
  EXPECT_EQ(probes, 8u);
  for (const net::HttpResponse& answer : answers) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    const StatusView view = decodeStatusView(answer.body);
    ASSERT_EQ(view.slots.size(), 8u);
    EXPECT_EQ(view.slots[0].listener, "answers");
    EXPECT_EQ(view.slots[7].listener, "no answer");
  }
}

// Answers that are not a status view get clean texts, never the JSON library's tags.
TEST(DecodeStatusViewTest, AnswersOfTheWrongShapeAreRefusedInPlainWords) {
  const std::string head = R"({"repo":"o/r","generated_at":"2024-05-01T10:00:00Z",)";
  const std::pair<std::string, std::string> cases[] = {
      {"[]", "parsing status: the answer is not a JSON object"},
      {head + R"("slots":[{"name":5}],"queue":[],"decisions":[]})",
       "parsing status: field \"name\": expected a string, got number"},
      {head + R"("slots":{},"queue":[],"decisions":[]})",
       "parsing status: field \"slots\": expected a list"},
      {head + R"("slots":[7],"queue":[],"decisions":[]})",
       "parsing status: expected a JSON object, got number"},
      {head + R"("slots":[],"queue":[],"decisions":[{"time":1}]})",
       "parsing status: field \"time\": expected a string, got number"},
      {std::string(300, '['), "parsing status: JSON nested deeper than 256 levels"},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    try {
      decodeStatusView(body);
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
}

TEST(StatusTableTest, ItPrintsSlotsQueueAndDecisionsWithNetworkControlCharactersDefused) {
  StatusView view;
  view.queueLimit = 20;
  view.slots = {{"slot-1", "busy", "", "", "o/r", 7, "", parseRfc3339("2024-05-01T10:00:00Z"), 3725,
                 9, "", "answers", ""},
                {"slot-22", "free", "", "", "", 0, "", std::nullopt, 0, 0, "", "no answer", ""}};
  view.queue = {{"o/r", 8, "",
                 "fix \x1b[2Jthe \xc2\x9b"
                 "31mtests\xe2\x80\xae",
                 "forge", "", std::nullopt, 0},
                {"", 0, "", "hello", "chat", "!room:x", parseRfc3339("2024-05-01T10:00:00Z"), 5}};
  view.decisions = {
      {parseRfc3339("2024-05-01T10:00:05Z"), "queued", "queued: all 2 slots busy", "o/r", 8}};
  std::ostringstream out;
  renderStatusTable(view, out);
  EXPECT_EQ(out.str(),
            "SLOTS\n"
            "NAME     STATUS  WORK   BUSY FOR  PR  LISTENER\n"
            "slot-1   busy    o/r#7  1h2m5s    #9  answers\n"
            "slot-22  free    -      -         -   no answer\n"
            "\n"
            "QUEUE (2 of 20)\n"
            "#  WORK          WAITING  INTENT\n"
            "1  o/r#8         ?        fix \\x1b[2Jthe \\u009b31mtests\\u202e\n"
            "2  chat !room:x  5s       hello\n"
            "\n"
            "RECENT DECISIONS\n"
            "2024-05-01 10:00:05  queued: all 2 slots busy\n");
}

// On a shared store the views name the leader, its epoch and the replicas; a holder's text
// from the store reaches the terminal only as printable text. Without one, no such member.
TEST(StatusTableTest, OnASharedStoreTheLeaderAndTheReplicasComeFirst) {
  StatusView view;
  view.queueLimit = 20;
  view.generatedAt = parseRfc3339("2024-05-01T10:00:00Z");
  EXPECT_EQ(encodeStatusView(view).find("leadership"), std::string::npos);
  EXPECT_EQ(decodeStatusView(encodeStatusView(view)), view);

  view.leadership = LeadershipStatus{"follower",
                                     "host-b-2-bb",
                                     "host-a-1-aa",
                                     "http://10.0.0.1:18081",
                                     7,
                                     {{"host-a-1-aa", "http://10.0.0.1:18081", true, 1},
                                      {"host-b-2-bb[2J", "http://10.0.0.2:18081", false, 0}}};
  EXPECT_EQ(decodeStatusView(encodeStatusView(view)), view);
  std::ostringstream out;
  renderStatusTable(view, out);
  EXPECT_EQ(out.str(),
            "LEADER\n"
            "HOLDER       URL                    EPOCH\n"
            "host-a-1-aa  http://10.0.0.1:18081  7\n"
            "\n"
            "REPLICAS (answered by host-b-2-bb, follower)\n"
            "HOLDER              URL                    ROLE      LAST SEEN\n"
            "host-a-1-aa         http://10.0.0.1:18081  leader    1s ago\n"
            "host-b-2-bb\\x1b[2J  http://10.0.0.2:18081  follower  0s ago\n"
            "\n"
            "SLOTS\n"
            "NAME  STATUS  WORK  BUSY FOR  PR  LISTENER\n"
            "\n"
            "QUEUE (0 of 20)\n"
            "(empty)\n"
            "\n"
            "RECENT DECISIONS\n"
            "(none yet)\n");
}

// Under a task deadline the busy slots' time left is a column of its own, and it survives the
// trip through /status.json.
TEST(StatusTableTest, TheTimeLeftUnderATaskDeadlineIsShownAndReadBack) {
  StatusView view;
  view.generatedAt = parseRfc3339("2024-05-01T11:00:00Z");
  view.queueLimit = 20;
  view.slots = {{"slot-1", "busy", "", "", "o/r", 7, "", parseRfc3339("2024-05-01T10:00:00Z"), 3600,
                 0, "", "answers", "", 0},
                {"slot-2", "busy", "", "", "o/r", 8, "", parseRfc3339("2024-05-01T10:50:00Z"), 600,
                 0, "", "answers", "", 3000},
                {"slot-3", "free", "", "", "", 0, "", std::nullopt, 0, 0, "", "answers", ""}};
  const StatusView back = decodeStatusView(encodeStatusView(view));
  EXPECT_EQ(back, view);
  EXPECT_EQ(back.slots[2].remainingSeconds, std::nullopt);
  std::ostringstream out;
  renderStatusTable(back, out);
  EXPECT_EQ(out.str().substr(0, out.str().find("\n\nQUEUE")),
            "SLOTS\n"
            "NAME    STATUS  WORK   BUSY FOR  TIME LEFT  PR  LISTENER\n"
            "slot-1  busy    o/r#7  1h0m0s    0s         -   answers\n"
            "slot-2  busy    o/r#8  10m0s     50m0s      -   answers\n"
            "slot-3  free    -      -         -          -   answers");
}

TEST(StatusTableTest, WithReconciliationTheJsonAndTheTableCarryItsCountAndLastFailure) {
  StatusView view;
  view.queueLimit = 20;
  view.reconcile = {60, 3, parseRfc3339("2024-05-01T10:00:05Z"), "Forgejo returned \x1b[2J 502"};
  const std::string json = encodeStatusView(view);
  EXPECT_NE(json.find(R"("reconcile":{"interval_seconds":60,"recovered":3,)"
                      R"("last_run":"2024-05-01T10:00:05Z","last_error":)"),
            std::string::npos)
      << json;
  EXPECT_EQ(decodeStatusView(json), view);
  std::ostringstream out;
  renderStatusTable(view, out);
  EXPECT_NE(
      out.str().find("\nRECONCILE every 1m0s: recovered 3, last run 2024-05-01 10:00:05, last "
                     "failure: Forgejo returned \\x1b[2J 502\n"),
      std::string::npos)
      << out.str();
  // Without it, neither says a word of it.
  view.reconcile = {};
  EXPECT_EQ(encodeStatusView(view).find("reconcile"), std::string::npos);
  std::ostringstream plain;
  renderStatusTable(view, plain);
  EXPECT_EQ(plain.str().find("RECONCILE"), std::string::npos);
}

TEST(StatusTableTest, AListenersReplyInAFailureReasonReachesTheTerminalOnlyAsPrintableText) {
  // What a hostile listener may answer, as it comes back in a slot's last failure and in a
  // decision: each control character, direction override or stray byte is shown escaped.
  struct Case {
    std::string reply, shown;
  };
  const Case cases[] = {
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // C1 CSI, U+009B
      {"\xc2\x9d"
       "0;t\xc2\x9c",
       "\\u009d0;t\\u009c"},  // C1 OSC ... ST
      {"evil\xe2\x80\xae"
       "txt.exe",
       "evil\\u202etxt.exe"},  // right-to-left override
      {"\x9b"
       "31m \xff",
       "\\x9b31m \\xff"},  // bytes that are no UTF-8
      {"line\r\nforged", "line\\x0d\\x0aforged"},
      {"caf\xc3\xa9 <b>\xe2\x9c\x93</b> a\xe2\x80\x8b"
       "b",
       "caf\xc3\xa9 <b>\xe2\x9c\x93</b> a\xe2\x80\x8b"
       "b"},  // kept: printable text, and a zero-width space, which moves no cursor
  };
  for (const auto& c : cases) {
    StatusView view;
    view.queueLimit = 20;
    view.slots = {{"slot-1", "free", "", "", "", 0, "", std::nullopt, 0, 0, "", "answers",
                   "refused the delivery (slot returned HTTP 500: " + c.reply + ")"}};
    view.decisions = {{parseRfc3339("2024-05-01T10:00:05Z"), "queued",
                       "queued: no slot could take o/r#1: " + c.reply, "o/r", 1}};
    std::ostringstream out;
    renderStatusTable(view, out);
    EXPECT_NE(out.str().find("slot returned HTTP 500: " + c.shown + ")\n"), std::string::npos)
        << ::testing::PrintToString(c.reply) << "\n"
        << out.str();
    EXPECT_NE(out.str().find("queued: no slot could take o/r#1: " + c.shown + "\n"),
              std::string::npos)
        << ::testing::PrintToString(c.reply) << "\n"
        << out.str();
  }
}

TEST(DispatcherStatusCommandTest, ItReadsStatusJsonAndReportsAnUnreachableDispatcherClearly) {
  StatusView view;
  view.repo = "o/r";
  view.queueLimit = 20;
  const std::string body = encodeStatusView(view);
  struct Case {
    bool json;
    std::function<void(vorna::testing::FakeHttp&)> stub;
    std::string out, error;
  };
  const Case cases[] = {
      {true, [&](auto& h) { h.reply("GET", "http://d:1/status.json", 200, body + "\n"); },
       body + "\n", "(no error)"},
      {false, [&](auto& h) { h.reply("GET", "http://d:1/status.json", 200, body); },
       "SLOTS\nNAME  STATUS  WORK  BUSY FOR  PR  LISTENER\n\nQUEUE (0 of 20)\n(empty)\n\n"
       "RECENT DECISIONS\n(none yet)\n",
       "(no error)"},
      {false, [](auto& h) { h.refuse("http://d:1"); }, "",
       "reading status from dispatcher at http://d:1: Get \"http://d:1/status.json\": Couldn't "
       "connect to server"},
      {false, [](auto& h) { h.reply("GET", "http://d:1/status.json", 404, "not found\n"); }, "",
       "reading status from dispatcher at http://d:1: dispatcher returned HTTP 404: not found"},
      {false, [](auto& h) { h.reply("GET", "http://d:1/status.json", 200, "<html>"); }, "",
       "parsing status: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    vorna::testing::TestDeps t;
    c.stub(t.http);
    const std::string error = vorna::testing::errorOf(
        [&] { runDispatcherStatus({.url = "http://d:1/", .json = c.json}, t.deps()); });
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(t.out.str(), c.out);
    ASSERT_FALSE(t.http.sent().empty());
    EXPECT_EQ(t.http.sent()[0].timeout, std::chrono::milliseconds(10000));
    EXPECT_EQ(t.http.sent()[0].redirects, net::Redirects::kSameOrigin);
  }
}

}  // namespace
}  // namespace vorna::dispatcher
