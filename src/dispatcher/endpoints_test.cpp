/*
 * Drives the dispatcher's routes through the fixture's call() and compares whole replies: status,
 * content type and exact body. Each test starts from two free slots on the fake network, and most
 * also check the log lines, the slot table or the requests sent, to show that a refused call had
 * no side effects. The clock is fixed, so times in expected replies are literal. Work goes to slot
 * a first and then b, and a third request waits in the queue.
 */
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_test_fixture.h"

namespace vorna::dispatcher::testing {
namespace {

class EndpointsTest : public DispatcherTest {
 protected:
  // Slot a has a token and a chat room while b has neither, which lets a test see how both forms
  // are shown. The empty last argument means no state file.
  std::shared_ptr<Dispatcher> twoSlots() {
    network->addSlot("http://a", "a");
    network->addSlot("http://b", "b");
    return make({{"a", "http://a", "secret-a", "!a:x"}, {"b", "http://b", "", ""}}, "");
  }
  // Adds the newline that the endpoints put after each text, so expected messages are written
  // without it.
  static Reply text(int status, const std::string& message) {
    return {status, "text/plain; charset=utf-8", message + "\n"};
  }
  static Reply json(const std::string& body) { return {200, "application/json", body + "\n"}; }
};

TEST_F(EndpointsTest, EachEndpointTakesOnlyItsMethod) {
  auto d = twoSlots();
  const Reply notAllowed = text(405, "method not allowed");
  EXPECT_EQ(call(*d, "GET", "/wakeup", ""), notAllowed);
  EXPECT_EQ(call(*d, "GET", "/slot/free", R"({"slot":"a"})"), notAllowed);
  EXPECT_EQ(call(*d, "PUT", "/slot/opened-pr", R"({"slot":"a","pr":1})"), notAllowed);
  EXPECT_EQ(call(*d, "POST", "/slots"), notAllowed);
  EXPECT_EQ(call(*d, "post", "/queue"), notAllowed);
  EXPECT_EQ(call(*d, "GET", "/broadcast", "{}"), notAllowed);
  // Nothing reached a slot or the forge, not even for the /broadcast and /wakeup calls.
  EXPECT_TRUE(network->requests().empty());
}

TEST_F(EndpointsTest, WakeupRejectsWhatIsNotAnEventAndLogsWhatItDoesNotRoute) {
  auto d = twoSlots();
  // As long as the size limit by itself, so the JSON around it pushes the body over and the cut
  // removes its closing quote and brace.
  const std::string longComment(65536, 'x');
  struct Case {
    std::string body;
    int status;
    std::string log;  // "" for none
  };
  // The nested arrays total about 60,000 bytes, below the size limit, and are balanced, so their
  // 400 comes from decoding and not from the cut. "dispatch" and "stop" are kinds that slots act
  // on; sent to the dispatcher they are only logged.
  const Case cases[] = {
      {"{", 400, ""},
      {R"({"event":"issue_comment","issue":"42"})", 400, ""},
      {R"({"event":"issue_comment","comment":")" + longComment + R"("})", 400, ""},
      {"[1]", 400, ""},
      {R"({"event":"issue_comment","x":)" + std::string(30000, '[') + std::string(30000, ']') + "}",
       400, ""},
      {R"({"event":"dispatch","intent":"x"})", 200,
       R"(dispatcher: ignoring event type "dispatch")"},
      {R"({"event":"stop"})", 200, R"(dispatcher: ignoring event type "stop")"},
      {"{}", 200, R"(dispatcher: ignoring event type "")"},
      {R"({"event":"action_run","repo":"o/r","branch":"main","status":"failure","x":[1]})", 200,
       "dispatcher: action_run event repo=o/r branch=main status=failure (no action)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    clearLogs();
    Reply reply = call(*d, "POST", "/wakeup", c.body);
    // Reply{} is a 200 with no content type and no body, which is how an ignored event is answered
    // too.
    EXPECT_EQ(reply, c.status == 200 ? Reply{} : text(400, "invalid JSON"));
    EXPECT_EQ(logs(), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // A body of exactly 65,536 bytes is read whole.
  std::string exact = R"({"event":"x","title":")";
  // The 2 leaves room for the closing quote and brace: the opening text is 22 bytes, so 65,512
  // letters are added and 22 + 65,512 + 2 = 65,536.
  exact += std::string(65536 - exact.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_EQ(call(*d, "POST", "/wakeup", exact), Reply{});
  EXPECT_TRUE(network->requests().empty());
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
}

TEST_F(EndpointsTest, SlotReportsChangeOnlyKnownSlots) {
  auto d = twoSlots();
  wakeup(*d, comment(42, "/claude go"));  // a
  // Text after the first JSON value is ignored, so this report counts and pull request 7 is
  // recorded for the check near the end.
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"pr":7,"slot":"a"} trailing)"), Reply{});
  clearLogs();

  struct Case {
    const char* name;
    // A callable, so the request is made inside the loop under its own trace and not while the
    // table is built.
    std::function<Reply()> call;
    Reply want;
  };
  // Covers each way a report can be incomplete: field absent, of another type, zero, fractional,
  // or no body at all. These give 400; a well-formed report for a name not in the table gives 404.
  const Case cases[] = {
      {"free without slot", [&] { return call(*d, "POST", "/slot/free", "{}"); },
       text(400, "slot is required")},
      {"free with a number", [&] { return call(*d, "POST", "/slot/free", R"({"slot":1})"); },
       text(400, "slot is required")},
      {"free empty body", [&] { return call(*d, "POST", "/slot/free", ""); },
       text(400, "slot is required")},
      {"free unknown", [&] { return call(*d, "POST", "/slot/free", R"({"slot":"zz"})"); },
       text(404, "unknown slot")},
      {"pr zero", [&] { return call(*d, "POST", "/slot/opened-pr", R"({"slot":"a","pr":0})"); },
       text(400, "slot and pr are required")},
      {"pr fraction",
       [&] { return call(*d, "POST", "/slot/opened-pr", R"({"slot":"a","pr":1.5})"); },
       text(400, "slot and pr are required")},
      {"pr without slot", [&] { return call(*d, "POST", "/slot/opened-pr", R"({"pr":3})"); },
       text(400, "slot and pr are required")},
      {"pr unknown", [&] { return call(*d, "POST", "/slot/opened-pr", R"({"slot":"zz","pr":3})"); },
       text(404, "unknown slot")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // Waits first, so that a drain started by one of the refused calls would have left its mark
  // before the checks.
  d->waitForDrains();
  EXPECT_TRUE(logs().empty());
  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 42);

  EXPECT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})"), Reply{});
  // A slot may repeat its report, for example after losing the answer; the second call succeeds
  // and is logged again.
  EXPECT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})"), Reply{});  // again: same answer
  d->waitForDrains();
  SlotState a = d->slotsSnapshot().at("a");
  EXPECT_EQ(a.status, "free");
  EXPECT_TRUE(a.assignedAt.isZero());
  // Freeing ends the assignment but keeps the recorded pull request.
  EXPECT_EQ(a.openedPr, 7);
  EXPECT_EQ(logs(), (std::vector<std::string>{"dispatcher: slot a marked free",
                                              "dispatcher: slot a marked free"}));
}

TEST_F(EndpointsTest, SlotsAndQueueShowTheTableWithoutTokens) {
  auto d = twoSlots();
  wakeup(*d, comment(42, "/claude go"));
  call(*d, "POST", "/slot/opened-pr", R"({"slot":"a","pr":7})");
  wakeup(*d, comment(43, "/claude go"));
  // Empty because issues 42 and 43 each found a free slot; only 44, sent next, has to wait.
  EXPECT_EQ(call(*d, "GET", "/queue"), json("[]"));
  wakeup(*d, comment(44, "/claude <later> & more"));

  // Compared as exact text, so a token appearing under "Config" would fail the test. Slot b has no
  // pull request, and its "opened_pr" is left out rather than shown as 0.
  EXPECT_EQ(call(*d, "GET", "/slots"),
            json(R"({"queue_length":1,"slots":{)"
                 R"("a":{"Config":{"Name":"a","URL":"http://a","MatrixRoomID":"!a:x"},)"
                 R"("status":"busy","assigned_issue":42,"assigned_repo":"o/r",)"
                 R"("assigned_at":"2024-05-01T10:00:00.5+02:00","opened_pr":7},)"
                 R"("b":{"Config":{"Name":"b","URL":"http://b","MatrixRoomID":""},)"
                 R"("status":"busy","assigned_issue":43,"assigned_repo":"o/r",)"
                 R"("assigned_at":"2024-05-01T10:00:00.5+02:00"}}})"));
  EXPECT_EQ(call(*d, "GET", "/queue"),
            json(R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":44,"title":"Issue 44",)"
                 R"("user":"ann","comment":"/claude \u003clater\u003e \u0026 more"},)"
                 R"("intent":"\u003clater\u003e \u0026 more"}])"));
}

TEST_F(EndpointsTest, BroadcastFansOutToEverySlotBusyOrNot) {
  auto d = twoSlots();
  wakeup(*d, comment(42, "/claude go"));
  // Drops the dispatch that slot a got for issue 42, leaving only broadcasts to be counted.
  network->clearRequests();

  EXPECT_EQ(call(*d, "POST", "/broadcast", "{}"), json(R"({"failed":0,"sent":2})"));
  EXPECT_EQ(network->bodiesTo("http://b/wakeup"),
            std::vector<std::string>{R"({"event":"broadcast"})"});
  EXPECT_EQ(call(*d, "POST", "/broadcast", R"({"message":"x","event":"restart"})"),
            json(R"({"failed":0,"sent":2})"));
  // A kind given by the sender is kept; "broadcast" is only the default.
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").back(), R"({"event":"restart","message":"x"})");
  // The first three are valid JSON but not objects, and the last is malformed; both sorts get the
  // same answer.
  for (const char* bad : {"null", "[1]", "\"x\"", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call(*d, "POST", "/broadcast", bad), text(400, "invalid JSON"));
  }

  // With its stubs removed, a slot's address refuses connections.
  network->off("http://a");
  network->off("http://b");
  clearLogs();
  // Still a 200: the failures show only in the counts and the log.
  EXPECT_EQ(call(*d, "POST", "/broadcast", "{}"), json(R"({"failed":2,"sent":0})"));
  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: broadcast to slot a failed: Post "http://a/wakeup": Couldn't connect to server)",
          R"(dispatcher: broadcast to slot b failed: Post "http://b/wakeup": Couldn't connect to server)",
          "dispatcher: broadcast sent=0 failed=2"}));
}

TEST_F(EndpointsTest, PauseTakesAShortOneLineReasonAndOnlyThisMachineWithoutASecret) {
  auto d = twoSlots();
  const Reply badJson = text(400, "invalid JSON");
  const Reply badReason = text(400, "the reason must be one line of at most 200 characters");
  struct Case {
    std::string body;
    Reply reply;
  };
  // The cases share one dispatcher and run in order. 201 characters is one over the limit, and the
  // \n and \t are JSON escapes that become control characters once parsed. The last two both
  // pause: the first shows the reason trimmed, the second that an empty body replaces it with
  // none.
  const Case cases[] = {
      {"[1]", badJson},
      {"{", badJson},
      {R"({"reason":5})", badJson},
      {R"({"reason":")" + std::string(201, 'x') + R"("})", badReason},
      {R"({"reason":"two\nlines"})", badReason},
      {R"({"reason":"tab\there"})", badReason},
      {R"({"reason":"  quota  "})",
       json(R"({"paused":true,"pause_reason":"quota","paused_at":"2024-05-01T10:00:00.5+02:00",)"
            R"("queue_length":0,"saved":false})")},
      {"", json(R"({"paused":true,"pause_reason":"","paused_at":"2024-05-01T10:00:00.5+02:00",)"
                R"("queue_length":0,"saved":false})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(post(*d, "/pause", c.body), c.reply);
  }
  EXPECT_EQ(call(*d, "GET", "/pause"), text(405, "method not allowed"));
  // Resuming clears the reason and the time, so "paused_at" turns to null.
  EXPECT_EQ(post(*d, "/resume", "{}"),
            json(R"({"paused":false,"pause_reason":"","paused_at":null,"queue_length":0,)"
                 R"("saved":false})"));

  // Without the dispatch secret nothing is signed: another machine is refused.
  net::ServerRequest request;
  request.method = "POST";
  request.path = request.target = "/pause";
  // Built by hand because call() always sends from a loopback address.
  request.remoteAddress = "10.1.2.3:5000";
  net::ServerResponse refused = d->Router().serve(request);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "without a dispatch secret, routing is paused and resumed only from this machine\n");
  // Routing was resumed just above, so a pause that took effect despite the 403 would show here.
  EXPECT_FALSE(d->statusView().paused);
  EXPECT_TRUE(network->requests().empty());
}

}  // namespace
}  // namespace vorna::dispatcher::testing
