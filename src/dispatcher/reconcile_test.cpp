/*
 * Checks how comments missed by the relay are caught up from the forge: the arithmetic of the
 * listing window and the cursor, the pairing of relay deliveries with forge comments, and whole
 * runs. The window, cursor and matcher tests call their code directly with fixed times. The run
 * tests go through Ties, whose fields stand in for the forge, the claimed ids, the stored cursor
 * and the clock. A test sets those fields, calls runOnce and compares the recorded events; a
 * second run in the same test starts from whatever the first one left there.
 */
#include "dispatcher/reconcile.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "base/error.h"
#include "dispatcher/acknowledgements.h"

namespace vorna::dispatcher {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

Timestamp at(const char* text) { return parseRfc3339(text); }

// The expected start is the cursor less five minutes. Without a cursor it is now less the interval
// less the same five minutes, and in no case more than 24 hours before now.
TEST(ReconcileTest, TheWindowStartsAtTheCursorLessTheOverlapAndNeverBeforeTheLookBack) {
  const Timestamp now = at("2027-01-04T12:00:00Z");
  struct Case {
    // Both an absent cursor and a zero Timestamp mean that no run has finished yet, so the table
    // holds a case of each.
    std::optional<Timestamp> cursor;
    const char* since;
    // Expected to be true just where the look-back, and not the cursor, set the start.
    bool clamped;
  };
  // Worked through: 12:00:00 less 61 s less 5 min is 11:53:59. The cursor 11:59+01:00 is 10:59
  // UTC, hence 10:54, which also shows that the offset is honoured. The cursor of 1 December would
  // reach back weeks, so the start becomes 12:00 of the day before and the window is marked
  // clamped.
  const Case cases[] = {
      {std::nullopt, "2027-01-04T11:53:59Z", false},  // interval (61 s) and overlap
      {Timestamp{}, "2027-01-04T11:53:59Z", false},   // a zero cursor is none
      {at("2027-01-04T11:59:00+01:00"), "2027-01-04T10:54:00Z", false},
      {at("2027-01-04T11:00:00Z"), "2027-01-04T10:55:00Z", false},
      {at("2026-12-01T00:00:00Z"), "2027-01-03T12:00:00Z", true},
  };
  for (const Case& c : cases) {
    const ReconcileWindow window = reconcileWindow(c.cursor, now, seconds(61));
    EXPECT_EQ(window.since.at, at(c.since).at) << c.since;
    EXPECT_EQ(window.clamped, c.clamped) << c.since;
  }
}

TEST(ReconcileTest, TheCursorMovesToTheRunsStartOrToWhereAnUnfinishedListingStopped) {
  const Timestamp start = at("2027-01-04T12:00:00Z");
  forge::RepoCommentListing some;
  // The second comment was created at 11:20 and updated at 11:30. The two times differ so that the
  // expectation for the cut listing shows which of them the cursor follows: the creation time.
  some.comments = {{1, 1, "ann", "", at("2027-01-04T11:10:00Z"), at("2027-01-04T11:10:00Z")},
                   {2, 1, "ann", "", at("2027-01-04T11:20:00Z"), at("2027-01-04T11:30:00Z")}};
  forge::RepoCommentListing cut = some;
  // A listing that stopped early says nothing about comments after its last one, so moving the
  // cursor to the run's start would skip them for good.
  cut.complete = false;
  forge::RepoCommentListing cutEmpty;
  cutEmpty.complete = false;
  const auto cursor = at("2027-01-04T11:15:00Z");
  EXPECT_EQ(advancedCursor(std::nullopt, some, start).at, start.at);
  EXPECT_EQ(advancedCursor(cursor, some, start).at, start.at);
  EXPECT_EQ(advancedCursor(std::nullopt, cut, start).at, at("2027-01-04T11:20:00Z").at);
  // Never backwards.
  EXPECT_EQ(advancedCursor(at("2027-01-04T11:25:00Z"), cut, start).at,
            at("2027-01-04T11:25:00Z").at);
  // Cut before the first comment, the listing gives no point to move to, and the cursor stays at
  // 11:15.
  EXPECT_EQ(advancedCursor(cursor, cutEmpty, start).at, cursor.at);
}

// Each case runs in both orders, because the relay may bring a comment before or after a run finds
// it. Whichever side comes first has nothing to pair with and answers false; the second side gives
// the case's expected answer.
TEST(ReconcileTest, RelayDeliveriesPairWithForgeCommentsOneToOneByEveryMarkAndTime) {
  const auto created = at("2027-01-04T12:00:00Z").at;
  const DeliveryMatcher::Entry comment{"o/r", 5, "ann", "/claude go", created};
  struct Case {
    const char* name;
    DeliveryMatcher::Entry delivery;
    bool edited;
    bool pairs;
  };
  // Repository, issue, author and text must all agree, and the delivery must fall between created
  // - kMatchEarly and created + kMatchLate, both ends included: one second beyond either end no
  // longer pairs. An edit sets aside the comparison of the text and nothing else.
  const Case cases[] = {
      {"the same", {"o/r", 5, "ann", "/claude go", created + seconds(2)}, false, true},
      {"another repository", {"o/x", 5, "ann", "/claude go", created}, false, false},
      {"another issue", {"o/r", 6, "ann", "/claude go", created}, false, false},
      {"another author", {"o/r", 5, "bob", "/claude go", created}, false, false},
      {"another text", {"o/r", 5, "ann", "/claude go!", created}, false, false},
      {"another text, but the comment was edited since",
       {"o/r", 5, "ann", "/claude go!", created},
       true,
       true},
      {"received before created, within the clocks' difference",
       {"o/r", 5, "ann", "/claude go", created - kMatchEarly},
       false,
       true},
      {"received too long before",
       {"o/r", 5, "ann", "/claude go", created - kMatchEarly - seconds(1)},
       false,
       false},
      {"a slow relay", {"o/r", 5, "ann", "/claude go", created + kMatchLate}, false, true},
      {"too slow",
       {"o/r", 5, "ann", "/claude go", created + kMatchLate + seconds(1)},
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryMatcher relayFirst;
    EXPECT_FALSE(relayFirst.relayDelivered(c.delivery));
    DeliveryMatcher::Entry found = comment;
    // The edited mark belongs to the forge's side, since a relay delivery carries the text as it
    // was when sent.
    found.edited = c.edited;
    EXPECT_EQ(relayFirst.claimForgeComment(found), c.pairs);
    // The other way round: a late delivery of a comment already taken.
    DeliveryMatcher forgeFirst;
    EXPECT_FALSE(forgeFirst.claimForgeComment(found));
    EXPECT_EQ(forgeFirst.relayDelivered(c.delivery), c.pairs);
  }

  // Two identical comments, one delivery: one pairs, the other is a request of its own; and a
  // delivery pairs once.
  DeliveryMatcher m;
  // Each entry is used up by its first partner. The delivery is consumed by the first claim, so
  // the second claim stays open as a request of its own. The next delivery consumes that one, and
  // the last delivery finds no partner and waits.
  EXPECT_FALSE(m.relayDelivered({"o/r", 5, "ann", "/claude go", created}));
  EXPECT_TRUE(m.claimForgeComment(comment));
  EXPECT_FALSE(m.claimForgeComment(comment));
  EXPECT_TRUE(m.relayDelivered({"o/r", 5, "ann", "/claude go", created}));
  EXPECT_FALSE(m.relayDelivered({"o/r", 5, "ann", "/claude go", created}));
  // Entries older than the look-back are forgotten.
  m.expire(created + kReconcileLookback + minutes(1));
  // The last delivery above is still unpaired and agrees with this comment in every mark, so the
  // claim would answer true had the entry not expired.
  EXPECT_FALSE(m.claimForgeComment(comment));
}

// The reconciler with its ties recorded.
struct Ties {
  // Takes and cursor saves share one list so that a test can check their order and not just that
  // both happened.
  std::vector<std::string> events;  // "take <id>", "cursor <time>", in order
  // Ids already claimed. A test puts an id here beforehand to play a comment that the relay
  // delivered together with its id.
  std::set<int64_t> known;
  std::optional<Timestamp> cursor;
  forge::RepoCommentListing listing;
  bool failListing = false;
  std::vector<std::string> lines;
  Timestamp now = at("2027-01-04T12:00:00Z");
  Timestamp listedSince;

  // The hooks capture this Ties by address, so it must stay in place and outlive the reconciler.
  // Changing now, listing or failListing between runs takes effect at the next run.
  Reconciler make() {
    Reconciler::Hooks hooks;
    hooks.list = [this](const Timestamp& since) {
      listedSince = since;
      if (failListing) throw Error("Forgejo returned HTTP 502: bad gateway");
      return listing;
    };
    // insert reports whether the id was new, so the first claim of an id succeeds and a repeat is
    // refused.
    hooks.claim = [this](int64_t id) { return known.insert(id).second; };
    hooks.take = [this](const forge::RepoComment& c) {
      events.push_back("take " + std::to_string(c.id));
    };
    hooks.loadCursor = [this] { return cursor; };
    // The saved cursor is what loadCursor returns to the next run, which lets one test follow
    // several runs.
    hooks.saveCursor = [this](const Timestamp& t) {
      cursor = t;
      events.push_back("cursor " + formatRfc3339(t));
    };
    hooks.now = [this] { return now; };
    hooks.log = [this](const std::string& line) { lines.push_back(line); };
    return Reconciler("o/r", seconds(60), std::move(hooks));
  }
};

// Puts every comment on issue 7. Without an updated time the comment counts as unedited, because
// both times are then equal.
forge::RepoComment comment(int64_t id, const char* author, const char* body, const char* created,
                           const char* updated = nullptr) {
  return {id, 7, author, body, at(created), at(updated ? updated : created)};
}

TEST(ReconcileTest, ARunTakesEachNewCommandOnceAndThenSavesItsCursor) {
  Ties r;
  r.cursor = at("2027-01-04T11:50:00Z");  // the window starts at 11:45
  // Of these eleven, 2, 6 and 7 are new commands. The others fall out for their creation time, for
  // holding no command, for a bot author, for a claimed id, or for being an acknowledgement that
  // quotes /claude.
  r.listing.comments = {
      // An edit of a comment made before the window is no new request.
      comment(1, "ann", "/claude old", "2027-01-04T11:40:00Z", "2027-01-04T11:58:00Z"),
      comment(2, "ann", "/claude fix it", "2027-01-04T11:46:00Z"),
      comment(3, "ann", "thanks", "2027-01-04T11:47:00Z"),
      comment(4, "forgejo-actions", "/claude from a bot", "2027-01-04T11:48:00Z"),
      comment(5, "bob", "/claude already delivered with its id", "2027-01-04T11:49:00Z"),
      comment(6, "bob", "please /CLAUDE stop", "2027-01-04T11:51:00Z"),
      // Made inside the window and edited since: still one request, taken once.
      comment(7, "cy", "/claude edited", "2027-01-04T11:52:00Z", "2027-01-04T11:59:00Z"),
      // The dispatcher's and the slots' acknowledgements repeat an intent that may say /claude.
      comment(8, "dispatcher-bot", "Picked up by **a** — I'll get started on: fix /claude docs",
              "2027-01-04T11:53:00Z"),
      comment(9, "a-bot", "**a** received your follow-up: the /claude parser",
              "2027-01-04T11:53:00Z"),
      comment(10, "dispatcher-bot",
              "Your request is already queued — updated the intent to: /claude x",
              "2027-01-04T11:53:00Z"),
      // So does the pause's, with the operator's reason.
      comment(11, "dispatcher-bot", pausedComment("back at 5; then /claude again").c_str(),
              "2027-01-04T11:54:00Z"),
  };
  r.known = {5};
  Reconciler reconciler = r.make();
  const Reconciler::Run run = reconciler.runOnce();
  EXPECT_EQ(r.listedSince.at, at("2027-01-04T11:45:00Z").at);
  // The cursor comes after the last take. Saved earlier, it would let a crash in between lose the
  // comments not yet taken, because the next window would start behind them.
  EXPECT_EQ(r.events, (std::vector<std::string>{"take 2", "take 6", "take 7",
                                                "cursor 2027-01-04T12:00:00Z"}));
  EXPECT_EQ(run.recovered, 3u);
  EXPECT_EQ(run.listed, 11u);
  // One line for each recovered comment; the eight passed over leave no line.
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0],
            "dispatcher: reconcile: recovered comment id=2 issue=7 repo=o/r by user \"ann\" "
            "created 2027-01-04T11:46:00Z");

  // The next run lists the overlap again: nothing is taken twice.
  r.events.clear();
  // The cursor saved at 12:00 less the five minutes gives a window from 11:55. The list hook
  // returns the same eleven comments whatever start it is given.
  r.now = at("2027-01-04T12:01:00Z");
  EXPECT_EQ(reconciler.runOnce().recovered, 0u);
  EXPECT_EQ(r.listedSince.at, at("2027-01-04T11:55:00Z").at);
  EXPECT_EQ(r.events, (std::vector<std::string>{"cursor 2027-01-04T12:01:00Z"}));

  // A failed listing takes nothing and keeps the cursor.
  r.events.clear();
  r.failListing = true;
  r.now = at("2027-01-04T12:02:00Z");
  // The error leaves runOnce for the caller to handle, and the cursor keeps the 12:01 of the run
  // before, so the next attempt covers the gap.
  EXPECT_THROW(reconciler.runOnce(), Error);
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.cursor->at, at("2027-01-04T12:01:00Z").at);
}

TEST(ReconcileTest, ACommentTheRelayDeliveredWithoutAnIdIsNotTakenAgain) {
  Ties r;
  // Same author, issue and text, thirty seconds apart: nothing but the one-to-one pairing tells
  // that one delivery cannot stand for both.
  r.listing.comments = {comment(10, "ann", "/claude go", "2027-01-04T11:59:00Z"),
                        comment(11, "ann", "/claude go", "2027-01-04T11:59:30Z")};
  Reconciler reconciler = r.make();
  // The relay brought one of the two identical comments.
  EXPECT_FALSE(reconciler.matcher().relayDelivered(
      {"o/r", 7, "ann", "/claude go", at("2027-01-04T11:59:01Z").at}));
  const Reconciler::Run run = reconciler.runOnce();
  EXPECT_EQ(run.delivered, 1u);
  EXPECT_EQ(run.recovered, 1u);
  // Comment 10 used up the delivery and is not taken, while 11 is. The cursor moves to the run's
  // start all the same, as a paired comment counts as dealt with.
  EXPECT_EQ(r.events, (std::vector<std::string>{"take 11", "cursor 2027-01-04T12:00:00Z"}));
  // A late delivery of the one taken is paired with it.
  EXPECT_TRUE(reconciler.matcher().relayDelivered(
      {"o/r", 7, "ann", "/claude go", at("2027-01-04T12:00:05Z").at}));
}

}  // namespace
}  // namespace vorna::dispatcher
