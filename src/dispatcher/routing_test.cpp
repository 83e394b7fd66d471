/*
 * Feeds comment events to a dispatcher whose slots and forge live on a fake network, and checks
 * where each request ends up. A test registers listeners, builds the dispatcher, passes comments
 * to wakeup and compares logs, slot and queue snapshots and posted comments with exact values.
 * Requests, posted comments and log lines pile up in the fixture, so set-up steps are cleared
 * before the step under test. Freeing a slot starts a drain of the queue, and the tests that do so
 * call waitForDrains before they look at the result.
 */
#include <gtest/gtest.h>

#include "base/quote.h"
#include "dispatcher/dispatcher_test_fixture.h"

namespace vorna::dispatcher::testing {
namespace {

const std::string kCommentPath = "/api/v1/repos/o/r/issues/";

// The repository is fixed to o/r: path(42) is "/api/v1/repos/o/r/issues/42/comments".
std::string path(int64_t issue) { return kCommentPath + std::to_string(issue) + "/comments"; }

// Only c has a token of its own, so the token of a posted comment tells who spoke: "tok-c" for c,
// "dispatcher-token" for the dispatcher itself or a slot without a token.
class RoutingTest : public DispatcherTest {
 protected:
  // Three healthy slots a, b, c; c posts as its own forge account.
  std::shared_ptr<Dispatcher> threeSlots(const std::string& stateFile = "") {
    // Each listener reports the name its slot is configured with, so identity checks pass until a
    // test registers another name, switches the listener off or overrides a reply.
    for (const char* name : {"a", "b", "c"}) network->addSlot(std::string("http://") + name, name);
    return make(
        {{"a", "http://a", "", ""}, {"b", "http://b", "", ""}, {"c", "http://c", "tok-c", ""}},
        stateFile);
  }
  // Relies on free slots being tried in the order a, b, c: one issue makes a busy, three fill
  // every slot, and a fourth would be queued. Clearing the requests also empties what comments()
  // and intentsAt() report, so later checks see only what follows.
  void occupy(Dispatcher& d, std::initializer_list<int64_t> issues) {
    for (int64_t issue : issues) wakeup(d, comment(issue, "/claude work"));
    network->clearRequests();
    clearLogs();
  }
};

TEST_F(RoutingTest, FreeSlotPassSkipsFailingSlotsAndAcknowledgesAsTheChosenSlot) {
  auto d = threeSlots();
  // The two failures differ in stage: a now reports the name z and fails before anything is
  // delivered, while b passes its identity check and then refuses the delivery itself.
  network->addSlot("http://a", "z");
  network->on("http://b/wakeup", [](const net::HttpRequest&) {
    return net::HttpResponse{500, {}, "boom\n"};
  });

  // The command stands on the second line, and only the rest of that line becomes the intent:
  // neither "Hi!" nor "thanks" reaches the slot.
  wakeup(*d, comment(42, "Hi!\n/claude fix the flaky test\nthanks"));

  // The order of the lines is the order in which slots were tried. The line end of b's "boom\n"
  // does not get into the log.
  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: slot a identity check failed: identity mismatch: expected "a", got "z")",
          "dispatcher: slot b unreachable: slot returned HTTP 500: boom",
          "dispatcher: assigned issue=42 repo=o/r to slot=c",
      }));
  SlotState c = d->slotsSnapshot().at("c");
  EXPECT_EQ(c.status, "busy");
  EXPECT_EQ(c.assignedIssue, 42);
  EXPECT_EQ(c.assignedRepo, "o/r");
  EXPECT_EQ(formatRfc3339(c.assignedAt), "2024-05-01T10:00:00.5+02:00");
  // A slot that failed its check is passed over but not marked busy, so it can still be tried for
  // later work.
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
  EXPECT_EQ(intentsAt("http://c"), std::vector<std::string>{"fix the flaky test"});
  EXPECT_EQ(
      comments(),
      (std::vector<PostedComment>{
          {path(42), "tok-c", "Picked up by **c** — I'll get started on: fix the flaky test"}}));
}

TEST_F(RoutingTest, FollowUpsStickToTheWorkingSlotAndQueueWhenItIsGone) {
  auto d = threeSlots();
  occupy(*d, {42});  // a works on 42

  // The issue is already assigned to a, which therefore gets the follow-up although it is busy and
  // b and c are free.
  wakeup(*d, comment(42, "/claude also the docs"));
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"also the docs"});
  EXPECT_EQ(logs(), std::vector<std::string>{
                        "dispatcher: routed follow-up for issue=42 repo=o/r to existing slot=a"});
  EXPECT_EQ(comments(),
            (std::vector<PostedComment>{
                {path(42), "dispatcher-token", "**a** received your follow-up: also the docs"}}));

  network->clearRequests();
  clearLogs();
  network->off("http://a");
  // A bare command is still a request: its intent becomes the placeholder "(no specific
  // instructions)", as the queue entry below shows.
  wakeup(*d, comment(42, "/claude"));
  // No other slot is tried: b and c stay free and the request waits.
  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: sticky slot a unreachable, falling back to queue: Post "http://a/wakeup": Couldn't connect to server)",
          "dispatcher: queued issue=42 repo=o/r (queue len=1)"}));
  EXPECT_EQ(d->queueSnapshot(),
            (std::vector<QueuedWork>{{comment(42, "/claude"), "(no specific instructions)"}}));
  EXPECT_EQ(d->slotsSnapshot().at("b").status, "free");
  EXPECT_EQ(comments(),
            (std::vector<PostedComment>{
                {path(42), "dispatcher-token",
                 "All slots are currently busy — your request has been queued and will be picked "
                 "up when one becomes available."}}));
}

TEST_F(RoutingTest, PullRequestCommentsGoBackToTheFreeSlotThatOpenedIt) {
  auto d = threeSlots();
  // The slots report their pull requests first; the dispatcher has no other way here to link 17 to
  // c and 18 to a.
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"slot":"c","pr":17})").status, 200);
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"slot":"a","pr":18})").status, 200);
  occupy(*d, {5});  // a is busy: its pull request 18 is not routed to it
  clearLogs();

  // Slot b is free and comes before c in the usual order, so only c's ownership of 17 can explain
  // c getting this request.
  wakeup(*d, comment(17, "/claude rebase"));
  // The owner of 18 is busy with issue 5 and c has just taken 17, so the ordinary pass gives this
  // one to b.
  wakeup(*d, comment(18, "/claude rebase"));

  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slots.at("c").assignedIssue, 17);
  EXPECT_EQ(slots.at("c").openedPr, 0);  // cleared on this route only
  EXPECT_EQ(slots.at("b").assignedIssue, 18);
  // The request went to b, so a keeps its claim on 18.
  EXPECT_EQ(slots.at("a").openedPr, 18);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: routed PR follow-up for issue=17 repo=o/r to PR-owner slot=c",
                        "dispatcher: assigned issue=18 repo=o/r to slot=b"}));
  EXPECT_EQ(comments().front(),
            (PostedComment{path(17), "tok-c", "Picked up by **c** — I'll get started on: rebase"}));
}

TEST_F(RoutingTest, AFailingPullRequestOwnerQueuesTheRequest) {
  auto d = threeSlots();
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"slot":"c","pr":17})").status, 200);
  // Only the health check goes down, so the owner fails at the identity check and no delivery is
  // attempted.
  network->off("http://c/healthz");
  clearLogs();

  wakeup(*d, comment(17, "/claude rebase"));

  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: PR-owner slot c identity check failed: healthz unreachable: Get "http://c/healthz": Couldn't connect to server)",
          "dispatcher: queued issue=17 repo=o/r (queue len=1)"}));
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");  // no other slot is tried
  // The failed route leaves the claim in place; it is cleared when the owner takes the work.
  EXPECT_EQ(d->slotsSnapshot().at("c").openedPr, 17);
}

TEST_F(RoutingTest, QueueAdmissionUpdatesInPlaceAndRefusesBeyondTwentyEntries) {
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
  auto d = threeSlots(stateFile);
  occupy(*d, {1, 2, 3});
  // Issues 10 to 29 make exactly twenty entries, the limit, with issue 11 at index 1. All slots
  // are busy, so none of them is handed out.
  for (int64_t issue = 10; issue < 30; ++issue) wakeup(*d, comment(issue, "/claude q"));
  network->clearRequests();
  clearLogs();

  // Issue 11 already has an entry, so a full queue does not refuse it: the entry takes the new
  // event and intent and keeps its place.
  wakeup(*d, comment(11, "/claude new words"));
  // Read between the two requests, so that the refusal of 99 can be compared with the file as the
  // update left it.
  const std::string afterUpdate = readText(stateFile);
  wakeup(*d, comment(99, "/claude too late"));

  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 20u);
  EXPECT_EQ(queue[1], (QueuedWork{comment(11, "/claude new words"), "new words"}));
  EXPECT_EQ(queue[0].evt.issue, 10);
  EXPECT_EQ(readText(stateFile), afterUpdate);  // a refusal writes nothing
  EXPECT_NE(afterUpdate.find("new words"), std::string::npos);
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: updated queued intent for issue=11 repo=o/r",
                        "dispatcher: queue full (20 items), rejected issue=99 repo=o/r"}));
  EXPECT_EQ(comments(), (std::vector<PostedComment>{
                            {path(11), "dispatcher-token",
                             "Your request is already queued — updated the intent to: new words"},
                            {path(99), "dispatcher-token",
                             "The request queue is full (20 items). Please retry later."}}));
}

TEST_F(RoutingTest, NewWorkOnAQueuedIssueSupersedesItsEntry) {
  auto d = threeSlots();
  occupy(*d, {1, 2, 3});
  wakeup(*d, comment(42, "/claude old words"));
  // With the right name, a would be handed 42 as soon as it is freed. The wrong name brings about
  // the state under test: a free slot while 42 still waits.
  network->addSlot("http://a", "imposter");  // a's drain fails: 42 stays queued
  ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})").status, 200);
  d->waitForDrains();
  ASSERT_EQ(d->queueSnapshot().size(), 1u);

  // The name is right again, so the next comment on 42 can be assigned directly instead of joining
  // the queue.
  network->addSlot("http://a", "a");
  clearLogs();
  wakeup(*d, comment(42, "/claude new words"));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: dropped queued request issue=42 repo=o/r: superseded by "
                        "the request assigned to slot=a",
                        "dispatcher: assigned issue=42 repo=o/r to slot=a"}));
  // Freeing b drains the queue again. Had the old entry for 42 survived, b would now start on an
  // issue that a is already working on.
  call(*d, "POST", "/slot/free", R"({"slot":"b"})");
  d->waitForDrains();

  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 42);
  EXPECT_EQ(d->slotsSnapshot().at("b").status, "free");  // nothing left to hand out
  EXPECT_TRUE(d->queueSnapshot().empty());
  // Requests were last cleared in occupy, before "old words" was queued, so this also shows that
  // the superseded words were never delivered.
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"new words"});
}

TEST_F(RoutingTest, BotsAndOrdinaryCommentsAreNotRouted) {
  auto d = threeSlots();
  wakeup(*d, comment(4, "/claude deploy", "forgejo-actions"));
  // Without a command the comment is dropped silently: the single log line below belongs to the
  // bot.
  wakeup(*d, comment(4, "looks good to me"));
  EXPECT_EQ(logs(), std::vector<std::string>{
                        R"(dispatcher: ignoring issue_comment from bot user "forgejo-actions")"});
  // Neither a slot nor the forge was called, so ignored comments get no acknowledgement either.
  EXPECT_TRUE(network->requests().empty());

  // The bot name is compared with its exact case, so this spelling counts as an ordinary user and
  // is routed.
  wakeup(*d, comment(4, "/claude deploy", "Forgejo-Actions"));
  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 4);
}

TEST_F(RoutingTest, StopFreesTheWorkingSlotAndAlwaysAcknowledges) {
  auto d = threeSlots();
  // Gives a pull request to a, so that the check for openedPr 0 below shows that stopping clears
  // it.
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"slot":"a","pr":30})").status, 200);
  occupy(*d, {42});

  // Both the command and the word after it are matched whatever their case.
  wakeup(*d, comment(42, "/CLAUDE Stop"));
  d->waitForDrains();
  // "cancel" means stop as well. No slot works on 43, yet its requester gets the same answer.
  wakeup(*d, comment(43, "/claude cancel"));

  // One body in total: the stop for 43 was not sent to a.
  EXPECT_EQ(network->bodiesTo("http://a/wakeup"),
            std::vector<std::string>{R"({"event":"stop","issue":42,"repo":"o/r"})"});
  SlotState a = d->slotsSnapshot().at("a");
  EXPECT_EQ(a.status, "free");
  EXPECT_EQ(a.assignedIssue, 0);
  EXPECT_EQ(a.assignedRepo, "");
  EXPECT_EQ(a.openedPr, 0);
  EXPECT_EQ(formatRfc3339(a.assignedAt), "2024-05-01T10:00:00.5+02:00");  // kept
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: slot a marked free after stop",
                        "dispatcher: no busy slot found for stop: repo=o/r issue=43"}));
  EXPECT_EQ(comments(), (std::vector<PostedComment>{
                            {path(42), "dispatcher-token", "Stopping work on this issue."},
                            {path(43), "dispatcher-token", "Stopping work on this issue."}}));
}

TEST_F(RoutingTest, CommentsOnlyGoToPlainRepositoriesAndTheirFailuresChangeNothing) {
  auto d = threeSlots();
  struct Case {
    const char* repo;
    bool plain;
  };
  // The repository name becomes part of the forge's request path, so it must be two plain parts
  // around one slash. Dot segments, a further slash, an empty part, "?", "%", a line end and a
  // non-ASCII letter are each refused.
  const Case cases[] = {
      {"owner/name", true}, {"a-b_c.d/x.y", true}, {"o/..", false},    {"../admin", false},
      {"o/r/x", false},     {"o", false},          {"o/r?x=1", false}, {"/r", false},
      {"o/r%2f", false},    {"o/r\n", false},      {"ö/r", false},     {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    network->clearRequests();
    clearLogs();
    // A stop is acknowledged even when no slot has the issue, so each case tries to post exactly
    // one comment without making a slot busy for the next case.
    WakeupEvent evt = comment(7, "/claude stop");
    evt.repo = c.repo;
    wakeup(*d, evt);
    d->waitForDrains();
    EXPECT_EQ(comments().size(), c.plain ? 1u : 0u);
    if (!c.plain) {
      // The refusal is the last line because the missing busy slot is logged before the comment is
      // tried.
      EXPECT_EQ(logs().back(), "dispatcher: refusing comment for invalid repo " + quote(c.repo));
    }
  }

  network->on(kForge, [](const net::HttpRequest&) { return net::HttpResponse{500, {}, "down\n"}; });
  clearLogs();
  // The slot has accepted the work before the acknowledgement is posted, so a failing forge costs
  // a log line and the assignment stands.
  wakeup(*d, comment(8, "/claude go"));
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: assigned issue=8 repo=o/r to slot=a",
                        "dispatcher: post ack comment failed: Forgejo returned HTTP 500: down"}));
  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 8);
}

TEST_F(RoutingTest, ASlotNamedTwiceKeepsTheTokenItWasGiven) {
  network->addSlot("http://a", "a");
  // The second entry for a has an empty token, which must not wipe out "tok-a" from the first.
  auto d = make({{"a", "http://a", "tok-a", ""}, {"a", "http://a", "", ""}});
  wakeup(*d, comment(5, "/claude go"));
  ASSERT_EQ(comments().size(), 1u);
  EXPECT_EQ(comments()[0].token, "tok-a");
}

TEST_F(RoutingTest, WithAnotherCommenterEveryAcknowledgementGoesThroughIt) {
  // Keeps each comment as "repo#number: body". The interface passes no token, so c's "tok-c" plays
  // no part here.
  struct Recording : ForgejoCommenter {
    void PostComment(const std::string& repo, int64_t number, const std::string& body) override {
      posted.push_back(repo + "#" + std::to_string(number) + ": " + body);
    }
    std::vector<std::string> posted;
  };
  // Shared with the config, so the test can still read what was posted after the config has been
  // moved into the dispatcher.
  auto recording = std::make_shared<Recording>();
  network->addSlot("http://c", "c");
  DispatcherConfig config;
  config.repo = "o/r";
  config.slots = {{"c", "http://c", "tok-c", ""}};
  config.commenter = recording;
  config.seams.slotClient = network;
  auto d = make(std::move(config));
  wakeup(*d, comment(3, "/claude go"));
  EXPECT_EQ(recording->posted,
            std::vector<std::string>{"o/r#3: Picked up by **c** — I'll get started on: go"});
}

}  // namespace
}  // namespace vorna::dispatcher::testing
