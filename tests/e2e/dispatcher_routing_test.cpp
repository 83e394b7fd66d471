// The real dispatcher routing forge comments through the stand-in relay to stand-in slots,
// acknowledging on the stand-in forge.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

// Both the routing test and the cancel test compare whole comments against this text, with
// "dispatcher-bot: " in front. The dash and the final full stop are part of the match, so a
// rewording in the dispatcher has to be copied here.
const char* const kQueuedText =
    "All slots are currently busy — your request has been queued and will be picked up when "
    "one becomes available.";

// Holds the slots and the forge account, but leaves the start of the dispatcher to the test
// bodies. They can therefore write files, change the environment or pick other flags first, and
// start a second dispatcher against the same slots and state file.
class DispatcherRoutingTest : public DispatcherE2ETest {
 protected:
  // The forge shows a comment under the account of the token it was posted with, so tok-a makes
  // slot a's acknowledgements read "slot-a-bot: ..." while those without a slot token read
  // "dispatcher-bot: ...". Number 7 is the one slot a later reports as its pull request.
  DispatcherRoutingTest() {
    forge_.addUser("tok-a", "slot-a-bot");
    addIssues(44, {7});
  }
  // a posts as its own forge account and has a default room; b has neither.
  ServiceProcess& startTwoSlots() {
    return start({"--slot", a_.flag(), "--slot", b_.flag(), "--slot-token", "a=tok-a",
                  "--slot-matrix-room", "a=!a:x"});
  }
  // Strings come back bare and other values as JSON text, so an issue number compares as "43". A
  // key that is absent gives "null" rather than an error, because indexing the local copy inserts
  // a null; an expectation on a real value then fails with a readable difference.
  static std::string field(const std::string& json, const char* key) {
    JsonMap value = parseJson(json);
    return value[key].is_string() ? value[key].get<std::string>() : value[key].dump();
  }

  // The slots live as long as the test, so their recorded events add up across a dispatcher
  // restart. A test that restarts must count from a remembered size, not from zero.
  StandinSlot a_{"a"};
  StandinSlot b_{"b"};
};

// One scenario in a fixed order: issue 42 takes slot a, 43 takes slot b and 44 has to wait. The
// later steps depend on that occupancy, and the log, payload and comment checks at the end cover
// the whole run, so a step added in the middle changes several expected lists.
TEST_F(DispatcherRoutingTest, EveryRouteWithItsLogLinesPayloadsAndAcknowledgements) {
  startTwoSlots();
  // The command stands on the second line of the comment. The intent is the rest of that line,
  // "fix the flaky test"; neither the thanks before it nor "the login one" after it may appear in
  // the payload.
  postComment(42, "Thanks!\n/claude fix the flaky test\nthe login one");
  postComment(42, "/claude also the docs");
  postComment(43, "/claude second");
  postComment(44, "/claude third");
  // A second command on an issue that is already queued replaces the waiting request instead of
  // adding one. The queue length stays 1, and both the intent and the stored comment are those of
  // the newer text.
  postComment(44, "/claude third, sooner");

  // What the table, the queue and the state file hold now.
  net::HttpResponse slots = call("GET", "/slots");
  EXPECT_EQ(slots.header("Content-Type"), "application/json");
  // The raw text is compared, which also pins the key order and the final newline. Just the times
  // are replaced by a placeholder, since they differ from run to run.
  EXPECT_EQ(
      withoutTimes(slots.body),
      R"({"queue_length":1,"slots":{)"
      R"("a":{"Config":{"Name":"a","URL":")" +
          a_.url() +
          R"(","MatrixRoomID":"!a:x"},)"
          R"("status":"busy","assigned_issue":42,"assigned_repo":"o/r","assigned_at":"<time>"},)"
          R"("b":{"Config":{"Name":"b","URL":")" +
          b_.url() +
          R"(","MatrixRoomID":""},)"
          R"("status":"busy","assigned_issue":43,"assigned_repo":"o/r","assigned_at":"<time>"}}})"
          "\n");
  // Slot a was started with a token, and the endpoint prints the slot's configuration. The token
  // must stay out of that output.
  EXPECT_EQ(slots.body.find("tok-a"), std::string::npos);
  EXPECT_EQ(call("GET", "/queue").body,
            R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":44,"title":"Issue 44",)"
            R"("user":"ann","comment":"/claude third, sooner"},"intent":"third, sooner"}])"
            "\n");
  // The saved form differs from the endpoint's: it is indented by two spaces, ends without a
  // newline and leaves out the slot's URL and room, which are given again as flags at the next
  // start. The queue entry is kept whole, so it can be dispatched after a restart.
  EXPECT_EQ(withoutTimes(sandbox_.readFile(stateFile())), R"({
  "slots": {
    "a": {
      "status": "busy",
      "assigned_issue": 42,
      "assigned_repo": "o/r",
      "assigned_at": "<time>"
    },
    "b": {
      "status": "busy",
      "assigned_issue": 43,
      "assigned_repo": "o/r",
      "assigned_at": "<time>"
    }
  },
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "o/r",
        "issue": 44,
        "title": "Issue 44",
        "user": "ann",
        "comment": "/claude third, sooner"
      },
      "intent": "third, sooner"
    }
  ]
})");

  // a reports its pull request and finishes: the queued request is handed to it.
  EXPECT_EQ(call("POST", "/slot/opened-pr", R"({"pr":7,"slot":"a"})").status, 200);
  // Freeing a starts the drain that gives it issue 44. The log line and the comment are awaited
  // because the reply to this call does not show that the hand-over is done.
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  ASSERT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=44 repo=o/r to slot=a"));
  // The three comments are the queue notice, the updated intent and the pick-up. Waiting for the
  // last one before freeing a again keeps the two assignments apart and the log order fixed.
  ASSERT_TRUE(eventually([&] { return commentsOn(44).size() == 3; }));
  // Slot a is now idle, yet the dispatcher still remembers that it opened pull request 7. That
  // memory is what routes the next comment back to it; slot b is still busy with 43.
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  // A comment on its pull request comes back to it; then stop, and a closed pull request.
  postComment(7, "/claude rebase");
  // The command word is matched without regard to case. The stop reaches slot a under issue 7,
  // frees it, and is answered by the dispatcher's account although the slot has its own.
  postComment(7, "/CLAUDE stop");
  // The closed pull request is matched to slot b through the number 43. Slot b gets a stop and
  // becomes free, but no comment is written: the list for issue 43 checked below still has its
  // single pick-up entry.
  postEvent(R"({"event":"pull_request_closed","repo":"o/r","issue":43,"status":"merged",)"
            R"("title":"Second"})");
  // A valid command from this account is dropped with a log line, so automation cannot start work.
  // The ordinary remark after it leaves no log line at all, which the exact comparison of the log
  // confirms.
  postComment(43, "/claude deploy", "forgejo-actions");
  postComment(43, "an ordinary remark");

  auto lines = logs();
  const std::vector<std::string> want = {
      "dispatcher: registered wildcard with relay relay=" + relay_.url() +
          " repo=o/r url=" + selfURL() + "/wakeup",
      "dispatcher: listening on :" + std::to_string(port_),
      "dispatcher: assigned issue=42 repo=o/r to slot=a",
      "dispatcher: routed follow-up for issue=42 repo=o/r to existing slot=a",
      "dispatcher: assigned issue=43 repo=o/r to slot=b",
      "dispatcher: queued issue=44 repo=o/r (queue len=1)",
      "dispatcher: updated queued intent for issue=44 repo=o/r",
      "dispatcher: slot a recorded opened PR #7",
      "dispatcher: slot a marked free",
      "dispatcher: queue drain: assigned issue=44 repo=o/r to slot=a",
      "dispatcher: slot a marked free",
      "dispatcher: routed PR follow-up for issue=7 repo=o/r to PR-owner slot=a",
      "dispatcher: slot a marked free after stop",
      "dispatcher: PR#43 merged in repo=o/r — stopping any assigned slot",
      "dispatcher: slot b marked free after stop",
      R"(dispatcher: ignoring issue_comment from bot user "forgejo-actions")",
  };
  // The complete log is compared, so an extra line, a lost line or a changed order fails the test.
  // Registration has to come before the listening line here.
  EXPECT_EQ(lines, want);

  // Slot a: the first dispatch whole, then each event's kind and intent.
  auto aEvents = a_.events();
  // Fatal on a wrong count, because the checks below index the vector. The five are the dispatch
  // of 42, its follow-up, the drained 44, the rebase on 7 and the stop.
  ASSERT_EQ(aEvents.size(), 5u);
  // forgejo_token and matrix_room_id are present because slot a was given both. In slot b's
  // dispatch further down the two keys are missing altogether, not sent as empty strings.
  EXPECT_EQ(aEvents[0], R"({"dispatcher_url":")" + selfURL() +
                            R"(","event":"dispatch","forgejo_token":"tok-a",)"
                            R"("intent":"fix the flaky test","issue":42,"matrix_room_id":"!a:x",)"
                            R"("repo":"o/r","title":"Issue 42","user":"ann"})");
  EXPECT_EQ(field(aEvents[1], "intent"), "also the docs");
  EXPECT_EQ(field(aEvents[2], "intent"), "third, sooner");
  EXPECT_EQ(field(aEvents[3], "intent"), "rebase");
  EXPECT_EQ(aEvents[4], R"({"event":"stop","issue":7,"repo":"o/r"})");
  auto bEvents = b_.events();
  ASSERT_EQ(bEvents.size(), 2u);
  EXPECT_EQ(bEvents[0], R"({"dispatcher_url":")" + selfURL() +
                            R"(","event":"dispatch","intent":"second","issue":43,"repo":"o/r",)"
                            R"("title":"Issue 43","user":"ann"})");
  EXPECT_EQ(bEvents[1], R"({"event":"stop","issue":43,"repo":"o/r"})");

  // Deliveries are acknowledged by the slot's own account when it has one.
  EXPECT_EQ(commentsOn(42),
            (std::vector<std::string>{
                "slot-a-bot: Picked up by **a** — I'll get started on: fix the flaky test",
                "slot-a-bot: **a** received your follow-up: also the docs"}));
  EXPECT_EQ(
      commentsOn(43),
      std::vector<std::string>{"dispatcher-bot: Picked up by **b** — I'll get started on: second"});
  // The author changes along the way: while 44 waits it belongs to no slot and the dispatcher
  // speaks, and once the drain gives it to a the pick-up comes from slot-a-bot.
  EXPECT_EQ(commentsOn(44),
            (std::vector<std::string>{
                std::string("dispatcher-bot: ") + kQueuedText,
                "dispatcher-bot: Your request is already queued — updated the intent to: third, "
                "sooner",
                "slot-a-bot: Picked up by **a** — I'll get started on: third, sooner"}));
  // The rebase is announced as "Picked up", not as a follow-up, because slot a was free when the
  // comment came. A busy slot answers with the "received your follow-up" wording seen on issue 42.
  EXPECT_EQ(commentsOn(7), (std::vector<std::string>{
                               "slot-a-bot: Picked up by **a** — I'll get started on: rebase",
                               "dispatcher-bot: Stopping work on this issue."}));
  // A free slot shows no issue or repository but still has an assigned_at. There is also no
  // opened_pr for a, so the record of pull request 7 did not outlive the stop, although it did
  // outlive the earlier call that freed the slot.
  EXPECT_EQ(withoutTimes(call("GET", "/slots").body),
            R"({"queue_length":0,"slots":{)"
            R"("a":{"Config":{"Name":"a","URL":")" +
                a_.url() +
                R"(","MatrixRoomID":"!a:x"},)"
                R"("status":"free","assigned_at":"<time>"},)"
                R"("b":{"Config":{"Name":"b","URL":")" +
                b_.url() +
                R"(","MatrixRoomID":""},)"
                R"("status":"free","assigned_at":"<time>"}}})"
                "\n");
}

// No token on the command line: slot a's comes from a token file in the form `forgejo provision
// --format shell` writes, slot b's from its credentials entry, and the dispatcher's own one
// (used for slot c, which has none) from a file of its own.
TEST_F(DispatcherRoutingTest, TokensFromFilesAndTheCredentialsFileAreUsedAndNeverOnTheCommandLine) {
  forge_.addUser("tok-b", "slot-b-bot");
  // With the variable gone, the dispatcher's own token has to come from the file named on the
  // command line, and the later look into the process environment should find none.
  sandbox_.unsetEnv("FORGEJO_TOKEN");
  // The file holds the flag together with its value, and the dispatcher must read "a=tok-a" out of
  // that line. The file for its own token below holds the bare token; in both the final newline
  // must not become part of the token.
  const std::string slotTokens =
      sandbox_.writeFile("secrets/slot-tokens", "--slot-token a=tok-a\n").string();
  const std::string ownToken =
      sandbox_.writeFile("secrets/own-forge-login", std::string(kDispatcherToken) + "\n").string();
  // Slot a has an entry here too, with a different value, to show that the token file wins: a is
  // sent tok-a, and the log names b alone as served from this file.
  const std::filesystem::path credentials =
      sandbox_.writeFile("home/.config/vorna/credentials.json",
                         R"({"b":{"forgejo_token":"tok-b"},"a":{"forgejo_token":"not-this"}})");
  StandinSlot c{"c"};
  ServiceProcess& dispatcher =
      start({"--slot", a_.flag(), "--slot", b_.flag(), "--slot", c.flag(), "--slot-token-file",
             slotTokens, "--forgejo-token-file", ownToken});
  postComment(42, "/claude one");
  postComment(43, "/claude two");
  postComment(44, "/claude three");
  ASSERT_TRUE(eventually([&] { return commentsOn(44).size() == 1; }));

  EXPECT_EQ(commentsOn(42),
            std::vector<std::string>{"slot-a-bot: Picked up by **a** — I'll get started on: one"});
  EXPECT_EQ(commentsOn(43),
            std::vector<std::string>{"slot-b-bot: Picked up by **b** — I'll get started on: two"});
  EXPECT_EQ(commentsOn(44), std::vector<std::string>{
                                "dispatcher-bot: Picked up by **c** — I'll get started on: three"});
  EXPECT_EQ(field(a_.events().at(0), "forgejo_token"), "tok-a");
  EXPECT_EQ(field(b_.events().at(0), "forgejo_token"), "tok-b");
  // The dispatcher's token is used to comment on behalf of c but is not passed on to it. The
  // payload has no token key, so a slot without a token does not gain the dispatcher's rights.
  EXPECT_EQ(c.events().at(0).find("forgejo_token"), std::string::npos);
  EXPECT_EQ(logs().at(0), "dispatcher: forge tokens of b from " + credentials.string());

  for (const char* file : {"cmdline", "environ"}) {
    const std::string text =
        sandbox_.readFile("/proc/" + std::to_string(dispatcher.pid()) + "/" + file);
    // Finding the flag proves that the command line was really read; the searches for tokens would
    // also succeed on an empty text. The comparison goes through std::string so that it compares
    // characters, not pointers.
    if (file == std::string("cmdline")) {
      EXPECT_NE(text.find("--slot-token-file"), std::string::npos);
    }
    for (const std::string token : {"tok-a", "tok-b", kDispatcherToken}) {
      EXPECT_EQ(text.find(token), std::string::npos) << token << " in /proc/<pid>/" << file;
    }
  }
}

TEST_F(DispatcherRoutingTest, AFullQueueRefusesAndFailingSlotsFallBackToTheQueue) {
  // This server is registered as b but reports another name, so the identity check fails and it
  // gets no work. That leaves slot a as the one place for a request, and everything after issue 1
  // must queue.
  StandinSlot impostor("b", {.port = 0, .reportedName = "someone-else"});
  start({"--slot", a_.flag(), "--slot", impostor.flag()});
  postComment(1, "/claude one");  // a; b reports another name
  // Issues 10 to 29 are 20 different issues and fill the queue exactly, so issue 30 is the first
  // one refused. They must differ, since a repeated issue would update its entry and leave room.
  for (int issue = 10; issue < 30; ++issue) postComment(issue, "/claude wait");
  postComment(30, "/claude too many");

  auto lines = logs();
  ASSERT_GE(lines.size(), 4u);
  // Entries 0 and 1 are the registration and listening lines, so the routing starts at index 2.
  EXPECT_EQ(lines[2], "dispatcher: assigned issue=1 repo=o/r to slot=a");
  EXPECT_EQ(
      lines[3],
      R"(dispatcher: slot b identity check failed: identity mismatch: expected "b", got "someone-else")");
  EXPECT_EQ(lines.back(), "dispatcher: queue full (20 items), rejected issue=30 repo=o/r");
  EXPECT_EQ(
      commentsOn(30),
      std::vector<std::string>{"dispatcher-bot: The request queue is full (20 items). Please retry "
                               "later."});
  EXPECT_TRUE(impostor.events().empty());
  EXPECT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], 20);
}

// Three requests wait while the only slot fails its check; the restart frees three more slots
// at once and starts one drain. With --drain-all that drain passes over the failing slot and
// hands out all three; without it, it gives up at the first failure.
TEST_F(DispatcherRoutingTest, OneDrainHandsOutEveryWaitingRequestOnlyWithDrainAll) {
  for (const bool drainAll : {true, false}) {
    SCOPED_TRACE(drainAll ? "--drain-all" : "one request a drain");
    // Both passes share one sandbox. Without the removal the second pass would begin with slots
    // and queue entries saved by the first, and its queue would not hold exactly three.
    std::filesystem::remove(stateFile());
    StandinSlot impostor("a", {.port = 0, .reportedName = "someone-else"});
    StandinSlot b("b");
    StandinSlot c("c");
    StandinSlot d("d");
    start({"--slot", impostor.flag()});
    const int first = drainAll ? 4 : 14;  // the forge keeps its comments across the runs
    for (int issue = first; issue < first + 3; ++issue) postComment(issue, "/claude wait");
    ASSERT_TRUE(eventually([&] { return commentsOn(first + 2).size() == 1; }));
    ASSERT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], 3);
    // The wait for the exit matters: the next dispatcher reads the same state file and uses the
    // same port, so the first must be finished with both.
    dispatcher_->signal(SIGTERM);
    ASSERT_TRUE(dispatcher_->waitExit().has_value());

    // The failing slot keeps its name a, and the three new slots are free from the start. The
    // drain therefore meets the failure while there is still a slot for each waiting request.
    std::vector<std::string> flags = {"--slot", impostor.flag(), "--slot", b.flag(),
                                      "--slot", c.flag(),        "--slot", d.flag()};
    if (drainAll) flags.push_back("--drain-all");
    start(flags);
    ASSERT_TRUE(waitForLog("dispatcher: queue drain: slot a identity check failed"));
    if (drainAll) {
      // Requests leave in the order they came: 4 goes to b, 5 to c and 6 to d. Slot a is passed
      // over without using up a request.
      for (const std::string line :
           {"dispatcher: queue drain: assigned issue=4 repo=o/r to slot=b",
            "dispatcher: queue drain: assigned issue=5 repo=o/r to slot=c",
            "dispatcher: queue drain: assigned issue=6 repo=o/r to slot=d"}) {
        EXPECT_TRUE(waitForLog(line)) << line << "\n" << dispatcher_->err();
      }
      for (StandinSlot* slot : {&b, &c, &d}) EXPECT_EQ(slot->events().size(), 1u);
      EXPECT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], 0);
    } else {
      // The failure line awaited above marks the point where the drain has given up, so three
      // requests still wait although three healthy slots are idle.
      EXPECT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], 3);
      for (StandinSlot* slot : {&b, &c, &d}) EXPECT_TRUE(slot->events().empty());
    }
    EXPECT_TRUE(impostor.events().empty());
    dispatcher_->signal(SIGTERM);
    ASSERT_TRUE(dispatcher_->waitExit().has_value());
  }
}

TEST_F(DispatcherRoutingTest, AStopOnAQueuedIssueRemovesItsEntryOnlyWithCancelQueued) {
  struct Case {
    bool cancelQueued;
    int queued;  // issue that waits behind 1 (the forge keeps its comments across the runs)
    const char* command;
    const char* answer;
    int left;  // queue length after
  };
  // "Cancel" shows that the command has a second word and that its case does not matter. The last
  // case has no flag: the usual stop answer is given, yet the request stays in the queue.
  const Case cases[] = {
      {true, 2, "/claude stop",
       "Removed this issue's request from the queue; no slot will pick "
       "it up.",
       0},
      {true, 3, "/claude Cancel",
       "Removed this issue's request from the queue; no slot will pick "
       "it up.",
       0},
      {false, 4, "/claude stop", "Stopping work on this issue.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + (c.cancelQueued ? " with --cancel-queued" : ""));
    std::filesystem::remove(stateFile());
    StandinSlot a("a");
    std::vector<std::string> flags = {"--slot", a.flag()};
    if (c.cancelQueued) flags.push_back("--cancel-queued");
    start(flags);
    postComment(1, "/claude busy");
    postComment(c.queued, "/claude wait");
    postComment(c.queued, c.command);
    ASSERT_TRUE(eventually([&] { return commentsOn(c.queued).size() == 2; }));
    EXPECT_EQ(commentsOn(c.queued),
              (std::vector<std::string>{std::string("dispatcher-bot: ") + kQueuedText,
                                        std::string("dispatcher-bot: ") + c.answer}));
    EXPECT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], c.left);
    // The slot keeps its own work: no stop reaches it.
    EXPECT_EQ(a.events().size(), 1u);
    EXPECT_EQ(parseJson(call("GET", "/slots").body)["slots"]["a"]["assigned_issue"], 1);
    // What is saved agrees: a later free hands out nothing that was cancelled.
    ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
    // With an empty queue the freed slot stays free. In the last case the entry that survived the
    // stop is dispatched at once, so the log line is awaited instead of a free status that may not
    // last.
    if (c.left == 0) {
      EXPECT_TRUE(eventually(
          [&] { return parseJson(call("GET", "/slots").body)["slots"]["a"]["status"] == "free"; }));
    } else {
      EXPECT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=" + std::to_string(c.queued) +
                             " repo=o/r to slot=a"));
    }
    dispatcher_->signal(SIGTERM);
    ASSERT_TRUE(dispatcher_->waitExit().has_value());
    // Read after the exit, when no further delivery can come. The first event is the dispatch of
    // issue 1; a second one exists just when the queued request was left in place.
    EXPECT_EQ(a.events().size(), c.left == 0 ? 1u : 2u);
  }
}

TEST_F(DispatcherRoutingTest, RestartRestoresBusySlotsThatStillAnswerAndTheQueue) {
  startTwoSlots();
  postComment(42, "/claude first");
  postComment(43, "/claude second");
  postComment(44, "/claude waits");
  // Recorded so that the restart can show that the number is kept even though slot b itself is
  // found to be down.
  EXPECT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"b","pr":9})").status, 200);
  // Kept as text and compared again after the restart: a restored slot must keep its original time
  // instead of getting that of the new start.
  const std::string assignedAtOfA =
      parseJson(call("GET", "/slots").body)["slots"]["a"]["assigned_at"].get<std::string>();

  dispatcher_->signal(SIGTERM);
  auto status = dispatcher_->waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success()) << status->describe() << dispatcher_->err();
  EXPECT_EQ(logs().back(), "dispatcher: shutting down...");
  // One call at the start and one at the shutdown. The DELETE has to carry the same repository and
  // URL as the POST, and afterwards the relay holds no registration.
  auto calls = relay_.registerCalls();
  ASSERT_EQ(calls.size(), 2u);
  const std::string registration = R"({"repo":"o/r","url":")" + selfURL() + R"(/wakeup"})";
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].body, registration);
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].body, registration);
  EXPECT_TRUE(relay_.registrations().empty());

  // The address is saved before the server stops, so that the second dispatcher is given the same
  // slot b with nobody answering there. Its busy record is then refused by the health check, while
  // a is still up.
  const std::string bUrl = b_.url();
  b_.stop();
  start({"--slot", a_.flag(), "--slot", "b=" + bUrl});
  // After the load, slot b counts as free and work is waiting, so a drain tries it and fails. Once
  // this line is logged, the load lines read below are complete.
  ASSERT_TRUE(waitForLog("dispatcher: queue drain: slot b identity check failed"));
  auto lines = logs();
  ASSERT_GE(lines.size(), 4u);
  // Slot a took its work before the clean stop: no warning that it may lack it.
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{
                "dispatcher: load: restored slot a busy (issue=42 repo=o/r)",
                "dispatcher: load: slot b was busy (issue=43) but healthz failed (healthz "
                "unreachable: Get \"" +
                    bUrl + "/healthz\": Couldn't connect to server) — marking free",
                "dispatcher: load: slot b had issue=43 repo=o/r — put back at the front of the "
                "queue",
                "dispatcher: load: restored 1 queued items"}));
  JsonMap slots = parseJson(call("GET", "/slots").body)["slots"];
  EXPECT_EQ(slots["a"]["status"], "busy");
  EXPECT_EQ(slots["a"]["assigned_at"], assignedAtOfA);
  // Dumping a parsed value sorts the keys, so the order differs from the raw endpoint text in the
  // first test. The time is the zero value, and pull request 9 is kept for a slot that lost its
  // work.
  EXPECT_EQ(slots["b"].dump(),
            R"({"Config":{"MatrixRoomID":"","Name":"b","URL":")" + bUrl +
                R"("},"assigned_at":"0001-01-01T00:00:00Z","opened_pr":9,"status":"free"})");
  // b's work waits before what was queued.
  JsonMap queue = parseJson(call("GET", "/queue").body);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["evt"]["issue"], 43);
  EXPECT_EQ(queue[1]["intent"], "waits");
}

TEST_F(DispatcherRoutingTest, WorkOfASlotDownAtRestartWaitsFirstAndGoesToTheNextFreeSlot) {
  startTwoSlots();
  postComment(42, "/claude first");
  postComment(43, "/claude second");
  postComment(44, "/claude waits");
  dispatcher_->signal(SIGTERM);
  ASSERT_TRUE(dispatcher_->waitExit().has_value());

  const std::string bUrl = b_.url();
  b_.stop();
  start({"--slot", a_.flag(), "--slot", "b=" + bUrl});
  ASSERT_TRUE(waitForLog("dispatcher: listening on"));
  JsonMap queue = parseJson(call("GET", "/queue").body);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0]["evt"]["repo"], "o/r");
  EXPECT_EQ(queue[0]["evt"]["issue"], 43);
  EXPECT_EQ(queue[1]["evt"]["issue"], 44);
  EXPECT_EQ(parseJson(call("GET", "/slots").body)["queue_length"], 2);
  // The status page has its own, flatter entries: repo and issue stand directly in the item, while
  // /queue nests them under evt. Both must show the interrupted request first.
  const JsonMap page = parseJson(call("GET", "/status.json").body)["queue"];
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0]["repo"], "o/r");
  EXPECT_EQ(page[0]["issue"], 43);

  // a finishes: the interrupted request is the one it is handed.
  const std::size_t before = a_.events().size();
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  ASSERT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=43 repo=o/r to slot=a"));
  ASSERT_TRUE(eventually([&] { return a_.events().size() == before + 1; }));
  const std::string delivered = a_.events().back();
  EXPECT_EQ(field(delivered, "event"), "dispatch");
  EXPECT_EQ(field(delivered, "repo"), "o/r");
  EXPECT_EQ(field(delivered, "issue"), "43");
  // With the words of the request, which the journal beside the state file kept.
  EXPECT_EQ(field(delivered, "intent"), "second");
  EXPECT_EQ(field(delivered, "user"), "ann");
  ASSERT_TRUE(eventually([&] { return commentsOn(43).size() == 2; }));
  // The first comment on 43 was the pick-up by b. This one comes from the dispatcher's account
  // even though slot a did the work, because the second start passed no slot token.
  EXPECT_EQ(commentsOn(43).back(),
            "dispatcher-bot: Picked up by **a** — I'll get started on: second");
  // The drain handed out one request, and a is busy again, so 44 keeps waiting.
  queue = parseJson(call("GET", "/queue").body);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["evt"]["issue"], 44);
}

}  // namespace
}  // namespace vorna::testing
