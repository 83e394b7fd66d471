// The routing decisions as tables over the core: no network, no clock, no files.
#include "dispatcher/routing_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorna::dispatcher {
namespace {

// Assignments made while a test sets its scene use kAt. Drain deliveries and health decisions use
// kLater, an hour on, so a time read back from a slot tells which step wrote it.
const Timestamp kAt = parseRfc3339("2024-05-01T10:00:00Z");
const Timestamp kLater = parseRfc3339("2024-05-01T11:00:00Z");

// A non-empty room turns the event into a chat message. Chat work without an issue is written
// work(0, "!c", ""): with repository and issue both blank, only the room sets it apart. No user is
// set, so these requests count for nobody and no share limit applies to them.
WakeupEvent work(int64_t issue, const std::string& room = "", const std::string& repo = "o/r") {
  WakeupEvent e;
  e.event = room.empty() ? "issue_comment" : "matrix_message";
  e.repo = repo;
  e.issue = issue;
  e.matrixRoomId = room;
  return e;
}

// The repository stays o/r, so in the requester tests the issue number alone identifies the work
// and the user only says who it counts for.
WakeupEvent by(const std::string& user, int64_t issue) {
  WakeupEvent e = work(issue);
  e.user = user;
  return e;
}

// Slots a, b, c; c is bound to room !c.
RoutingCore threeSlots() {
  return RoutingCore(
      {{"a", "http://a", "", ""}, {"b", "http://b", "", ""}, {"c", "http://c", "", "!c"}});
}

// Flattens a plan into one string, so a single comparison checks the route, the order of the slots
// and the reason each one is passed over. A slot that would be tried appears as its bare name, one
// that would not has its reason in brackets, as in "free a b(b busy with x/y#7) c".
std::string describe(const RoutingCore::Plan& plan) {
  // Indexed by the numeric value of Route, so the names must stand in the order the enum declares
  // them. A route added to the enum needs its name at the same position here, or later routes
  // print under the wrong name or read past the end.
  static const char* const kRoutes[] = {"follow-up", "pr-owner",   "bound-room",
                                        "free",      "over-share", "paused"};
  std::string out = kRoutes[static_cast<int>(plan.route)];
  for (const RoutingCore::Step& step : plan.steps) {
    out += " " + step.slot + (step.unavailable.empty() ? "" : "(" + step.unavailable + ")");
  }
  return out;
}

// Each scene builds the state that should win or lose a route, and the expected string shows which
// route decide() settled on. Cases where a more specific route fails also check that the plan
// falls back to listing the whole table.
TEST(RoutingCoreTest, DecideTriesTheWorkingSlotTheOwnerTheRoomThenEveryFreeSlot) {
  struct Case {
    const char* name;
    std::function<void(RoutingCore&)> scene;
    WakeupEvent evt;
    std::string plan;
  };
  // The event is captured by value because the returned function is stored in the table and runs
  // long after the temporary passed in has gone.
  const auto busy = [](const char* slot, WakeupEvent evt) {
    return [slot, evt](RoutingCore& core) { core.assignNewWork(*core.slot(slot), evt, kAt); };
  };
  // Stickiness needs both repository and issue to match. With b busy on x/y#7, a request for o/r#7
  // finds no working slot, so b is only listed as busy and a comes first.
  const Case cases[] = {
      {"all free", [](RoutingCore&) {}, work(1), "free a b c"},
      {"sticky before everything", busy("b", work(7)), work(7), "follow-up b"},
      {"sticky for the same issue of another repo only", busy("b", work(7, "", "x/y")), work(7),
       "free a b(b busy with x/y#7) c"},
      {"pull-request owner", [](RoutingCore& core) { core.recordOpenedPr("c", 17); }, work(17),
       "pr-owner c"},
      {"a busy owner is passed over",
       [](RoutingCore& core) {
         // Pull request 17 points at c, but c then takes o/r#3. The owner route needs a free slot,
         // so the request falls through to the table, where c shows why it is not tried.
         core.recordOpenedPr("c", 17);
         core.assignNewWork(*core.slot("c"), work(3), kAt);
       },
       work(17), "free a b c(c busy with o/r#3)"},
      {"issue 0 has no owner", [](RoutingCore& core) { core.recordOpenedPr("a", 0); }, work(0),
       "free a b c"},
      {"bound room", [](RoutingCore&) {}, work(0, "!c", ""), "bound-room c"},
      {"chat work is sticky whatever the room", busy("a", work(0, "!x", "")), work(0, "!c", ""),
       "follow-up a"},
      {"a reserved slot is passed over",
       [](RoutingCore& core) {
         // The drain takes a, the first available slot, and is left unsettled. The slot is then
         // reserved but not yet busy with the work, which is why its reason differs from the "busy
         // with" one.
         core.admit("q", work(9));
         ASSERT_TRUE(core.takeForDrain());
       },
       work(1), "free a(a taking a queued request) b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new core for each case keeps assignments and reservations of one scene out of the next.
    RoutingCore core = threeSlots();
    c.scene(core);
    EXPECT_EQ(describe(core.decide(c.evt)), c.plan);
  }
}

// Limits of 1, 3 and 50 show that admission follows the value given to the constructor and not the
// built-in default, which the last line checks separately.
TEST(RoutingCoreTest, AdmissionStopsAtTheLimitInForce) {
  for (const std::size_t limit : {std::size_t{1}, std::size_t{3}, std::size_t{50}}) {
    RoutingCore core({{"a", "http://a", "", ""}}, limit);
    EXPECT_EQ(core.queueLimit(), limit);
    for (std::size_t i = 0; i < limit; ++i) {
      // Each pass asks for a different issue, so each is a new entry. A repeated issue would be an
      // update and the length would stop growing before the limit.
      const RoutingCore::Admitted admitted = core.admit("n", work(static_cast<int64_t>(i) + 1));
      EXPECT_EQ(admitted.outcome, RoutingCore::Admission::kQueued) << limit << " at " << i;
      EXPECT_EQ(admitted.queueLength, i + 1);
    }
    const RoutingCore::Admitted full = core.admit("late", work(1000));
    EXPECT_EQ(full.outcome, RoutingCore::Admission::kFull) << limit;
    EXPECT_EQ(full.queueLength, limit);
    // A full queue still updates what it holds.
    EXPECT_EQ(core.admit("again", work(1)).outcome, RoutingCore::Admission::kUpdated) << limit;
  }
  EXPECT_EQ(threeSlots().queueLimit(), kQueueLimit);
}

// Follows one queue through its life: new entries, updates in place, filling up, a restore past
// the limit, and an assignment that is taken back. The steps build on each other, so their order
// matters.
TEST(RoutingCoreTest, AdmissionUpdatesTheSameWorkInPlaceAndStopsAtTheLimit) {
  RoutingCore core = threeSlots();
  EXPECT_EQ(core.admit("one", work(1)).outcome, RoutingCore::Admission::kQueued);
  EXPECT_EQ(core.admit("chat", work(0, "!x", "")).outcome, RoutingCore::Admission::kQueued);
  // Issue 1 is already queued, so its words change while its place and the length of 2 stay as
  // they were. Keeping the place means that asking again does not cost a requester their turn.
  const RoutingCore::Admitted updated = core.admit("one again", work(1));
  EXPECT_EQ(updated.outcome, RoutingCore::Admission::kUpdated);
  EXPECT_EQ(updated.queueLength, 2u);
  EXPECT_EQ(core.queue().front().intent, "one again");
  // Every chat request without an issue is the same work: one entry.
  EXPECT_EQ(core.admit("chat 2", work(0, "!y", "")).outcome, RoutingCore::Admission::kUpdated);
  // Two entries are queued already, so the loop adds issues 102, 103 and so on until the queue is
  // full. The numbers must not reach 500, which has to be new work below: with a kQueueLimit above
  // 400 the loop would queue it and the refusal would become an update.
  for (int64_t i = 2; core.queue().size() < kQueueLimit; ++i) core.admit("n", work(100 + i));
  EXPECT_EQ(core.admit("late", work(500)).outcome, RoutingCore::Admission::kFull);
  // The entry is still at the front and now carries these words, which the undo further down has
  // to bring back.
  EXPECT_EQ(core.admit("one, third", work(1)).outcome, RoutingCore::Admission::kUpdated);
  // What a restart brings back is kept beyond the limit.
  core.restoreQueue({{work(600), "a"}, {work(601), "b"}});
  EXPECT_EQ(core.queue().size(), kQueueLimit + 2);
  EXPECT_EQ(core.admit("late", work(500)).outcome, RoutingCore::Admission::kFull);

  // New work for a queued issue supersedes its entry; an undo brings it back.
  const RoutingCore::Undo undo = core.undoPoint(*core.slot("a"));
  // The undo point had to be taken before this call, since it copies the slot, the queue and the
  // turns as they stand. The call returns 1 for the one waiting entry it drops, which leaves the
  // chat request in front.
  EXPECT_EQ(core.assignNewWork(*core.slot("a"), work(1), kAt), 1u);
  EXPECT_EQ(core.queue().front().evt.matrixRoomId, "!y");  // the newer chat request
  // The whole queue is put back from the copy, so the dropped entry returns to its old place at
  // the front; admitting it again would have been refused, as the queue is over its limit.
  core.undo(undo);
  EXPECT_EQ(core.queue().front().intent, "one, third");
  EXPECT_EQ(core.slot("a")->status, kFree);
}

// The intents show where each entry came from: "q5" was already waiting, "back" came with the
// interrupted work. If issue 5 waits behind 1 and is interrupted too, it must end up in front
// once, still as "q5".
TEST(RoutingCoreTest, InterruptedWorkGoesInFrontAndAQueuedEntryForItMovesThere) {
  struct Case {
    const char* name;
    std::vector<int64_t> queued;       // issues, oldest first, intent "q<issue>"
    std::vector<int64_t> interrupted;  // issues, intent "back"
    std::vector<std::pair<int64_t, std::string>> want;
  };
  const Case cases[] = {
      {"empty queue", {}, {5, 6}, {{5, "back"}, {6, "back"}}},
      {"before what waits", {1, 2}, {5}, {{5, "back"}, {1, "q1"}, {2, "q2"}}},
      {"queued entry moves, keeping its words", {1, 5, 2}, {5}, {{5, "q5"}, {1, "q1"}, {2, "q2"}}},
      {"same work twice is one entry", {1}, {5, 5}, {{5, "back"}, {1, "q1"}}},
      {"nothing interrupted", {1, 2}, {}, {{1, "q1"}, {2, "q2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No slots are needed, as only the queue's order is examined.
    RoutingCore core({});
    std::vector<QueuedWork> stored;
    for (int64_t i : c.queued) stored.push_back({work(i), "q" + std::to_string(i)});
    // Loads the waiting entries as a restart does, before the interrupted work is put in front of
    // them.
    core.restoreQueue(stored);
    std::vector<QueuedWork> back;
    for (int64_t i : c.interrupted) back.push_back({work(i), "back"});
    core.requeueInFront(back);
    std::vector<std::pair<int64_t, std::string>> got;
    for (const QueuedWork& e : core.queue()) got.emplace_back(e.evt.issue, e.intent);
    EXPECT_EQ(got, c.want);
  }
  // A full queue still takes the interrupted work, in front.
  RoutingCore full({});
  // Fills the queue through admission, so the next entry would be refused there. Issue 900 must
  // not be among those queued, or it would move to the front without making the queue longer.
  for (int64_t i = 1; full.queue().size() < kQueueLimit; ++i) full.admit("n", work(i));
  full.requeueInFront({{work(900), "back"}});
  EXPECT_EQ(full.queue().size(), kQueueLimit + 1);
  EXPECT_EQ(full.queue().front().evt.issue, 900);
}

// Both ways of releasing a slot start from the same busy slot with a pull request. They agree on
// the status, the assignment and the pending mark, and differ in two fields: a free keeps pull
// request 30 and resets the time, a stop drops the pull request and keeps kAt.
TEST(RoutingCoreTest, ReleaseByTheSlotKeepsItsPullRequestAndAStopKeepsItsTime) {
  struct Case {
    const char* name;
    std::function<bool(RoutingCore&)> release;
    int64_t openedPr;
    Timestamp assignedAt;
  };
  const Case cases[] = {
      {"slot free", [](RoutingCore& core) { return core.freeSlot("a"); }, 30, Timestamp{}},
      {"stop",
       [](RoutingCore& core) {
         // The lookup by work finds slot a because issue 5 was assigned before the release runs;
         // without that assignment it would return a null pointer.
         RoutingCore::releaseAfterStop(*core.workingOn("o/r", 5));
         return true;
       },
       0, kAt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingCore core = threeSlots();
    core.assignNewWork(*core.slot("a"), work(5), kAt);
    ASSERT_TRUE(core.recordOpenedPr("a", 30));
    // recordOpenedPr() is given no time, so what it notes is the start of the assignment during
    // which the pull request was opened.
    EXPECT_EQ(core.slot("a")->openedPrDuring, kAt);
    // Set by hand so that the check after the release proves the mark was cleared and was not
    // merely unset all along.
    core.slot("a")->deliveryPending = true;
    ASSERT_TRUE(c.release(core));
    const SlotState& a = *core.slot("a");
    EXPECT_EQ(a.status, kFree);
    EXPECT_EQ(a.assignedIssue, 0);
    EXPECT_EQ(a.assignedRepo, "");
    EXPECT_FALSE(a.deliveryPending);
    EXPECT_EQ(a.openedPr, c.openedPr);
    EXPECT_EQ(a.assignedAt, c.assignedAt);
  }
  RoutingCore core = threeSlots();
  EXPECT_FALSE(core.freeSlot("zz"));
  EXPECT_FALSE(core.recordOpenedPr("zz", 3));
  EXPECT_EQ(core.slot("zz"), nullptr);
}

// Walks two overlapping drains through take, check and settlement, comparing the live queue with
// the saved state at each stage. At each of these points a request must be saved either in the
// queue or on a slot, so that a restart does not lose it.
TEST(RoutingCoreTest, ADrainReservesItsSlotAndKeepsItsEntryInFrontOfWhatIsSaved) {
  RoutingCore core = threeSlots();
  EXPECT_FALSE(core.takeForDrain());  // nothing queued
  // The blocking work is issue 0, which matches neither request queued next, so no queue entry is
  // dropped and drainingWork() can speak about issue 1 alone.
  for (const char* slot : {"a", "b", "c"}) core.assignNewWork(*core.slot(slot), work(0), kAt);
  core.admit("one", work(1));
  core.admit("two", work(2));
  EXPECT_FALSE(core.takeForDrain());  // no free slot
  // a stays busy, so the first drain has to choose b and the second c.
  core.freeSlot("b");
  core.freeSlot("c");

  // Neither choice is settled before the next is taken. The second gets c and issue 2 only because
  // the first has reserved b and lifted issue 1 out of the queue.
  std::optional<RoutingCore::DrainChoice> first = core.takeForDrain();
  std::optional<RoutingCore::DrainChoice> second = core.takeForDrain();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->slot.config.name, "b");
  EXPECT_EQ(second->slot.config.name, "c");
  EXPECT_TRUE(core.queue().empty());
  EXPECT_TRUE(core.drainingWork("o/r", 1));
  EXPECT_TRUE(core.reserved("c"));
  // Reads the queue as it would be saved, which also holds the requests that drains have taken.
  // Here queue() is empty while this still yields 1 and 2.
  const auto savedQueue = [&] {
    std::vector<int64_t> out;
    for (const QueuedWork& w : core.persisted().queue) out.push_back(w.evt.issue);
    return out;
  };
  EXPECT_EQ(savedQueue(), (std::vector<int64_t>{1, 2}));

  // b passes its check: busy and saved with the work; c fails: back as it was chosen.
  core.drainDelivering(*first, kLater);
  // From here on the saved slot carries issue 1, so the saved queue lets go of it. Keeping it in
  // both places would hand out the same work twice after a restart.
  EXPECT_EQ(core.persisted().slots.at("b").assignedIssue, 1);
  EXPECT_TRUE(core.persisted().slots.at("b").deliveryPending);
  EXPECT_EQ(savedQueue(), (std::vector<int64_t>{2}));
  // Marks c busy before the failure, so drainFailed() has something to reverse: status, pending
  // mark and time must all return to the chosen state. The time goes back to empty, as c had been
  // freed before it was chosen, and not to kLater.
  core.drainDelivering(*second, kLater);
  core.drainFailed(*second, "does not answer");
  const SlotState& c = *core.slot("c");
  EXPECT_EQ(c.status, kFree);
  EXPECT_EQ(c.assignedAt, Timestamp{});
  EXPECT_FALSE(c.deliveryPending);
  EXPECT_EQ(c.lastFailure, "does not answer");
  EXPECT_FALSE(core.reserved("c"));
  EXPECT_EQ(core.queue().front().intent, "two");

  // Ends the reservation and the pending mark only. The slot stays busy, with the time
  // drainDelivering() gave it.
  core.drainDelivered("b");
  EXPECT_FALSE(core.reserved("b"));
  EXPECT_FALSE(core.drainingWork("o/r", 1));
  EXPECT_FALSE(core.slot("b")->deliveryPending);
  EXPECT_EQ(core.slot("b")->assignedAt, kLater);
}

// Plays the dispatcher's drain loop against slots that answer or fail. With a failing, request 1
// is tried on a, returns to the front and goes to b next, so the hand-outs read "1>b 2>c 3>d" and
// the order of the requests survives the failure.
TEST(RoutingCoreTest, ADrainThatGoesOnPassesOverTheSlotsThatFailedAndStopsWhenNoneRemains) {
  struct Case {
    const char* name;
    std::set<std::string> busy;     // of slots a, b, c, d
    std::set<std::string> failing;  // their check fails
    int waiting;                    // issues 1.. queued
    std::string handedOut;          // "issue>slot" in the order of the drain
    std::vector<int64_t> left;      // still queued, in order
  };
  const Case cases[] = {
      {"every free slot takes one", {}, {}, 3, "1>a 2>b 3>c", {}},
      {"more slots than requests", {}, {}, 2, "1>a 2>b", {}},
      {"more requests than slots", {"a", "c"}, {}, 4, "1>b 2>d", {3, 4}},
      {"a failing first slot is passed over", {}, {"a"}, 3, "1>b 2>c 3>d", {}},
      {"every free slot fails", {"c", "d"}, {"a", "b"}, 2, "", {1, 2}},
      {"nothing waits", {}, {}, 0, "", {}},
  };
  for (const Case& c : cases) {
    RoutingCore core({{"a", "http://a", "", ""},
                      {"b", "http://b", "", ""},
                      {"c", "http://c", "", ""},
                      {"d", "http://d", "", ""}});
    // Issue 900 is outside the range of waiting issues, so keeping these slots busy removes
    // nothing from the queue.
    for (const std::string& slot : c.busy) core.assignNewWork(*core.slot(slot), work(900), kAt);
    for (int i = 1; i <= c.waiting; ++i) core.admit("n", work(i));
    std::set<std::string> passedOver;
    std::string handedOut;
    int steps = 0;
    // The set is passed anew each time, so a slot that failed in the previous pass is already
    // excluded. The loop ends once no request waits or no slot is left to try.
    while (std::optional<RoutingCore::DrainChoice> choice = core.takeForDrain(passedOver)) {
      // A slot that took work stays busy and one that failed is excluded, so four slots allow at
      // most four passes. The bound turns a drain that keeps choosing the same slot into a test
      // failure and not a hang.
      ASSERT_LT(++steps, 20) << c.name << ": the drain does not end";
      const std::string& slot = choice->slot.config.name;
      EXPECT_FALSE(passedOver.contains(slot)) << c.name;
      if (c.failing.contains(slot)) {
        // The reservation must be given up before the next choice: this frees the slot and puts
        // the request back in front, where the next pass picks it up first.
        core.drainFailed(*choice, "does not answer");
        passedOver.insert(slot);
        continue;
      }
      core.drainDelivering(*choice, kLater);
      core.drainDelivered(slot);
      handedOut +=
          (handedOut.empty() ? "" : " ") + std::to_string(choice->entry.evt.issue) + ">" + slot;
    }
    EXPECT_EQ(handedOut, c.handedOut) << c.name;
    std::vector<int64_t> left;
    for (const QueuedWork& w : core.queue()) left.push_back(w.evt.issue);
    EXPECT_EQ(left, c.left) << c.name;
    // Being passed over lasts for one drain only. The core keeps no trace of it in status or
    // reservation, so a later drain may try the slot again.
    for (const std::string& slot : c.failing) {
      EXPECT_EQ(core.slot(slot)->status, kFree) << c.name;
      EXPECT_FALSE(core.reserved(slot)) << c.name;
    }
  }
}

// Work can be waiting, on a slot or in the hands of a drain, and only the first may be cancelled
// here. The expected lists also show that the same number in another repository is left alone;
// "#0" is the chat request, which has neither repository nor issue.
TEST(RoutingCoreTest, ACancelDropsOnlyTheQueuedEntryOfThatWork) {
  struct Case {
    const char* name;
    const char* repo;
    int64_t issue;
    bool removed;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"a waiting issue", "o/r", 2, true, {"o/r#1", "o/x#2", "#0"}},
      {"the same number elsewhere", "o/x", 2, true, {"o/r#1", "o/r#2", "#0"}},
      {"an issue that does not wait", "o/r", 9, false, {"o/r#1", "o/r#2", "o/x#2", "#0"}},
      {"an issue on a slot", "o/r", 5, false, {"o/r#1", "o/r#2", "o/x#2", "#0"}},
      {"an issue a drain has taken", "o/r", 7, false, {"o/r#1", "o/r#2", "o/x#2", "#0"}},
  };
  for (const Case& c : cases) {
    RoutingCore core = threeSlots();
    core.assignNewWork(*core.slot("a"), work(5), kAt);
    core.assignNewWork(*core.slot("b"), work(6), kAt);
    core.admit("n", work(7));
    // c is the only free slot and 7 the only request, so the outcome is fixed. The other requests
    // are queued afterwards so that the drain cannot take one of them.
    ASSERT_TRUE(core.takeForDrain());  // 7 to c
    for (const WakeupEvent& evt : {work(1), work(2), work(2, "", "o/x"), work(0, "!r", "")}) {
      core.admit("n", evt);
    }
    EXPECT_EQ(core.cancelQueued(c.repo, c.issue), c.removed) << c.name;
    std::vector<std::string> left;
    for (const QueuedWork& w : core.queue()) {
      left.push_back(w.evt.repo + "#" + std::to_string(w.evt.issue));
    }
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(core.slot("a")->assignedIssue, 5) << c.name;
    EXPECT_TRUE(core.drainingWork("o/r", 7)) << c.name;
  }
}

// Checks of the slots' listeners, as the background probe and routing record them: `ago`
// seconds before the decision.
struct Check {
  const char* slot;
  bool answered;
  int ago;
};

// Slots a, b, c, d; d is bound to room !d. The decision is taken at kLater.
RoutingCore checkedSlots(const std::vector<Check>& checks) {
  RoutingCore core({{"a", "http://a", "", ""},
                    {"b", "http://b", "", ""},
                    {"c", "http://c", "", ""},
                    {"d", "http://d", "", "!d"}});
  const std::string reason = "not answering";
  // Recorded in the order given, not sorted by age, so a case can deliver an old result after a
  // newer one.
  for (const Check& check : checks) {
    core.recordCheck(check.slot, check.answered,
                     Timestamp{kLater.at - std::chrono::seconds(check.ago)}, &reason);
  }
  return core;
}

// Free slots come in three groups, answering, not known, recently failed, each in table order, and
// busy ones follow the free ones they would otherwise stand among. The cases use the default
// window, which must be longer than 3 s and no longer than 11 s for them to hold.
TEST(RoutingCoreTest, WithHealthAnsweringSlotsComeFirstAndRecentFailuresArePassedOver) {
  struct Case {
    const char* name;
    std::vector<Check> checks;  // in the order they are recorded
    std::function<void(RoutingCore&)> scene;
    WakeupEvent evt;
    std::string plan;
  };
  const auto none = [](RoutingCore&) {};
  const std::string passedA = "a(a passed over: its last check failed 3 s ago (not answering))";
  // With a failed 3 s ago, c and d answering and b never checked, the plan is c, d, b and then a
  // with its reason. A recorded failure gives way to a newer success, but an older failure
  // arriving late does not displace one.
  const Case cases[] = {
      {"nothing known yet: the table's order", {}, none, work(1), "free a b c d"},
      {"a failed a moment ago", {{"a", false, 3}}, none, work(1), "free b c d " + passedA},
      {"answering first, then unknown, then passed over",
       {{"a", false, 3}, {"c", true, 1}, {"d", true, 2}},
       none,
       work(1),
       "free c d b " + passedA},
      {"a failure older than the window is unknown again",
       {{"a", false, 11}, {"d", true, 1}},
       none,
       work(1),
       "free d a b c"},
      {"a slot that answers again comes back",
       {{"a", false, 5}, {"a", true, 1}, {"b", false, 2}},
       none,
       work(1),
       "free a c d b(b passed over: its last check failed 2 s ago (not answering))"},
      {"an older result does not undo a newer one",
       {{"a", true, 1}, {"a", false, 4}, {"b", true, 2}},
       none,
       work(1),
       "free a b c d"},
      {"busy slots after the free ones",
       {{"a", true, 1}, {"b", true, 1}},
       [](RoutingCore& core) { core.assignNewWork(*core.slot("a"), work(900), kAt); },
       work(1),
       "free b c d a(a busy with o/r#900)"},
      {"every slot failed: none is tried",
       {{"a", false, 3}, {"b", false, 3}, {"c", false, 3}, {"d", false, 3}},
       none,
       work(1),
       "free " + passedA + " b(b passed over: its last check failed 3 s ago (not answering))" +
           " c(c passed over: its last check failed 3 s ago (not answering))" +
           " d(d passed over: its last check failed 3 s ago (not answering))"},
      {"a failing pull-request owner is not taken",
       {{"b", false, 3}, {"a", true, 1}},
       [](RoutingCore& core) { core.recordOpenedPr("b", 17); },
       work(17),
       "free a c d b(b passed over: its last check failed 3 s ago (not answering))"},
      {"an answering owner is",
       {{"b", true, 3}},
       [](RoutingCore& core) { core.recordOpenedPr("b", 17); },
       work(17),
       "pr-owner b"},
      {"a failing bound slot is named with why",
       {{"d", false, 3}},
       none,
       work(0, "!d", ""),
       "bound-room d(d passed over: its last check failed 3 s ago (not answering))"},
      {"a follow-up goes to its slot whatever its checks",
       {{"c", false, 1}},
       [](RoutingCore& core) { core.assignNewWork(*core.slot("c"), work(5), kAt); },
       work(5),
       "follow-up c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingCore core = checkedSlots(c.checks);
    c.scene(core);
    EXPECT_EQ(describe(core.decide(c.evt, RoutingCore::Health{kLater})), c.plan);
  }
  // Without the option the checks change nothing: every free slot in the table's order.
  RoutingCore core = checkedSlots({{"a", false, 1}, {"d", true, 1}});
  // The failed check of a is on record all the same; without a Health argument decide() does not
  // look at it, neither for the order nor for the owner route below.
  EXPECT_EQ(describe(core.decide(work(1))), "free a b c d");
  core.recordOpenedPr("a", 17);
  EXPECT_EQ(describe(core.decide(work(17))), "pr-owner a");
}

// Four requests meet four free slots, but a failed 3 s ago. c answered and goes first, b and d are
// not known and follow in table order, and request 4 is left waiting although a is free.
TEST(RoutingCoreTest, WithHealthTheDrainTakesAnsweringSlotsFirstAndNeverARecentFailure) {
  RoutingCore core = checkedSlots({{"a", false, 3}, {"c", true, 1}});
  for (int i = 1; i <= 4; ++i) core.admit("n", work(i));
  const RoutingCore::Health health{kLater};
  std::string handedOut;
  // Nothing is passed over by name, so it is the health argument alone that keeps a out.
  while (std::optional<RoutingCore::DrainChoice> choice = core.takeForDrain({}, health)) {
    core.drainDelivering(*choice, kLater);
    core.drainDelivered(choice->slot.config.name);
    handedOut += std::to_string(choice->entry.evt.issue) + ">" + choice->slot.config.name + " ";
  }
  EXPECT_EQ(handedOut, "1>c 2>b 3>d ");
  ASSERT_EQ(core.queue().size(), 1u);  // a is passed over; the request waits
  EXPECT_EQ(core.slot("a")->status, kFree);
  // Once a answers again, the next drain hands it the request; recordCheck says it came back.
  EXPECT_TRUE(core.recordCheck("a", true, kLater, nullptr));
  EXPECT_FALSE(core.recordCheck("a", true, kLater, nullptr));  // answering already
  // The decision time is the same as before; only the recorded check has changed, and that is
  // enough to make a eligible.
  std::optional<RoutingCore::DrainChoice> choice = core.takeForDrain({}, health);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->slot.config.name, "a");
  // A probe's failure is the slot's last failure; its next success clears it.
  const std::string why = "answered HTTP 503 on /healthz";
  core.recordCheck("b", false, kLater, &why);
  EXPECT_EQ(core.slot("b")->lastFailure, why);
  // Both checks carry the time kLater. A result is dropped only for a strictly newer one, so on a
  // tie the one recorded last wins. The reason passed along with a success is ignored.
  core.recordCheck("b", true, kLater, &why);
  EXPECT_EQ(core.slot("b")->lastFailure, "");
}

// Slots a, b, c, at most two pieces of work per requester. What counts: work on a slot, work
// waiting, and work a drain is handing out, each piece once; a request for work that is
// already there (a follow-up, an update, a request put back) is not new.
TEST(RoutingCoreTest, ARequesterHoldsAtMostItsShareOfRunningAndWaitingWork) {
  struct Case {
    const char* name;
    std::function<void(RoutingCore&)> scene;
    WakeupEvent request;
    std::string route;  // of decide
    bool admitted;      // by admit, were it to wait
    std::size_t held;   // by the request's requester, before it
  };
  const auto busyWith = [](const char* slot, WakeupEvent evt) {
    return [slot, evt](RoutingCore& core) { core.assignNewWork(*core.slot(slot), evt, kAt); };
  };
  // Every slot is busy and ann holds two pieces of work, one running and one waiting, which is
  // exactly the limit. One more new piece would make three, while bob, with one, may still add
  // another.
  const auto annRunsOneAndWaitsOne = [](RoutingCore& core) {
    core.assignNewWork(*core.slot("a"), by("ann", 1), kAt);
    core.assignNewWork(*core.slot("b"), by("bob", 7), kAt);
    core.assignNewWork(*core.slot("c"), by("cid", 8), kAt);
    core.admit("n", by("ann", 2));
  };
  // The held count and the refusal are separate: ann can hold 2 and still be let through when the
  // request is for work that is already there, whoever asked for it first.
  const Case cases[] = {
      {"one running", busyWith("a", by("ann", 1)), by("ann", 3), "free a(a busy with o/r#1) b c",
       true, 1},
      {"one running and one waiting", annRunsOneAndWaitsOne, by("ann", 3), "over-share", false, 2},
      {"letter case does not make another requester", annRunsOneAndWaitsOne, by("ANN", 3),
       "over-share", false, 2},
      {"another requester is not limited", annRunsOneAndWaitsOne, by("bob", 3),
       "free a(a busy with o/r#1) b(b busy with o/r#7) c(c busy with o/r#8)", true, 1},
      {"a follow-up to its own work", annRunsOneAndWaitsOne, by("ann", 1), "follow-up a", true, 2},
      {"an update of its waiting request", annRunsOneAndWaitsOne, by("ann", 2),
       "free a(a busy with o/r#1) b(b busy with o/r#7) c(c busy with o/r#8)", true, 2},
      {"a request on work another requester has waiting",
       [&](RoutingCore& core) {
         // Issue 5 already waits for bob, so ann's request for it adds no new piece of work and
         // passes, although ann is at the limit.
         annRunsOneAndWaitsOne(core);
         core.admit("n", by("bob", 5));
       },
       by("ann", 5), "free a(a busy with o/r#1) b(b busy with o/r#7) c(c busy with o/r#8)", true,
       2},
      {"two running",
       [](RoutingCore& core) {
         core.assignNewWork(*core.slot("a"), by("ann", 1), kAt);
         core.assignNewWork(*core.slot("b"), by("ann", 2), kAt);
       },
       by("ann", 3), "over-share", false, 2},
      {"work a drain is handing out",
       [](RoutingCore& core) {
         // Issue 2 has left the queue and is not yet on a slot, so only the reservation still
         // counts it. Without that, ann could slip in a third piece while the drain is under way.
         core.assignNewWork(*core.slot("a"), by("ann", 1), kAt);
         core.admit("n", by("ann", 2));
         ASSERT_TRUE(core.takeForDrain());
       },
       by("ann", 3), "over-share", false, 2},
      {"freed work no longer counts",
       [](RoutingCore& core) {
         core.assignNewWork(*core.slot("a"), by("ann", 1), kAt);
         core.assignNewWork(*core.slot("b"), by("ann", 2), kAt);
         core.freeSlot("b");
       },
       by("ann", 3), "free a(a busy with o/r#1) b c", true, 1},
      {"stopped work no longer counts",
       [](RoutingCore& core) {
         core.assignNewWork(*core.slot("a"), by("ann", 1), kAt);
         core.assignNewWork(*core.slot("b"), by("ann", 2), kAt);
         RoutingCore::releaseAfterStop(*core.workingOn("o/r", 2));
       },
       by("ann", 3), "free a(a busy with o/r#1) b c", true, 1},
      {"work restored at start names no requester",
       [](RoutingCore& core) {
         // markAssigned() takes no event and so learns no user. The two slots are busy but count
         // for nobody, which leaves ann with 0 held.
         RoutingCore::markAssigned(*core.slot("a"), "o/r", 1, kAt);
         RoutingCore::markAssigned(*core.slot("b"), "o/r", 2, kAt);
       },
       by("ann", 3), "free a(a busy with o/r#1) b(b busy with o/r#2) c", true, 0},
      {"a request without a requester", annRunsOneAndWaitsOne, by("", 3),
       "free a(a busy with o/r#1) b(b busy with o/r#7) c(c busy with o/r#8)", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingCore core = threeSlots();
    core.setMaxPerRequester(2);
    c.scene(core);
    EXPECT_EQ(core.held(RoutingCore::requesterOf(c.request)), c.held);
    EXPECT_EQ(describe(core.decide(c.request)), c.route);
    // Asked whatever route decide() chose, to check that admission applies the same share rule by
    // itself. Any outcome but kOverShare counts as admitted.
    const RoutingCore::Admission admitted = core.admit("x", c.request).outcome;
    EXPECT_EQ(admitted != RoutingCore::Admission::kOverShare, c.admitted);
    // Without the limit, nothing is refused.
    core.setMaxPerRequester(0);
    EXPECT_FALSE(core.overShare(by("ann", 99)));
  }
}

// One slot, taken and freed again after every hand-out: the order in which waiting requests
// ("user#issue", queued in this order) are handed out, first in first out and fair.
TEST(RoutingCoreTest, AFairDrainServesTheRequesterWhoHasWaitedLongest) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> queued;
    std::string fifo;
    std::string fair;
    std::vector<std::pair<std::string, int64_t>> later = {};  // queued after the first hand-out
  };
  // In the first case ann's 1 is oldest and goes first. That hand-out takes a later turn than all
  // five requests, so bob's 4 and cid's 5 now go before ann's 2 and 3, giving "1 4 5 2 3".
  // Requests without a user are not grouped: 2 and 4 each keep their own turn, and both precede
  // ann's 3.
  const Case cases[] = {
      {"a heavy requester and two others",
       {{"ann", 1}, {"ann", 2}, {"ann", 3}, {"bob", 4}, {"cid", 5}},
       "1 2 3 4 5",
       "1 4 5 2 3"},
      {"one requester only", {{"ann", 1}, {"ann", 2}, {"ann", 3}}, "1 2 3", "1 2 3"},
      {"letter case is one requester", {{"ann", 1}, {"Ann", 2}, {"bob", 3}}, "1 2 3", "1 3 2"},
      {"requests without a requester stand alone by age",
       {{"ann", 1}, {"", 2}, {"ann", 3}, {"", 4}},
       "1 2 3 4",
       "1 2 4 3"},
      {"served since: a newcomer's older request goes before the served one's",
       {{"ann", 1}, {"ann", 2}, {"bob", 3}},
       "1 2 3 5",
       "1 3 2 5",
       {{"ann", 5}}},
  };
  for (const bool fair : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fair ? " (fair)" : " (fifo)"));
      RoutingCore core({{"a", "http://a", "", ""}});
      core.setFairDrain(fair);
      for (const auto& [user, issue] : c.queued) core.admit("n", by(user, issue));
      std::string order;
      bool first = true;
      while (std::optional<RoutingCore::DrainChoice> choice = core.takeForDrain()) {
        core.drainDelivering(*choice, kLater);
        core.drainDelivered("a");
        // The only slot has to be free again for the next pass, or the drain would find none and
        // the order would end after one request.
        ASSERT_TRUE(core.freeSlot("a"));
        order += (order.empty() ? "" : " ") + std::to_string(choice->entry.evt.issue);
        if (first) {
          for (const auto& [user, issue] : c.later) core.admit("n", by(user, issue));
          // Many others served meanwhile, with nothing waiting, do not change the order.
          for (int i = 0; i < 100; ++i) {
            // Issues from 100 up match nothing that waits, so these assignments drop no entry.
            // They only use up turns for requesters with nothing in the queue.
            core.assignNewWork(*core.slot("a"), by("other" + std::to_string(i), 100 + i), kAt);
            core.freeSlot("a");
          }
          first = false;
        }
        // The order grows with each pass and the longest expected one has 9 characters, so this
        // stops a drain that hands out requests without end.
        ASSERT_LT(order.size(), 40u);
      }
      EXPECT_EQ(order, fair ? c.fair : c.fifo);
    }
  }
}

// The two modes take different requests after the first hand-out, 2 from the front or 3 from
// behind it, yet a failure must leave the queue as 2, 3 in both. Putting 3 in front in the fair
// case would change the age order of the waiting requests.
TEST(RoutingCoreTest, AFailedFairDrainPutsItsRequestBackInItsPlace) {
  for (const bool fair : {false, true}) {
    SCOPED_TRACE(fair ? "fair" : "fifo");
    RoutingCore core({{"a", "http://a", "", ""}});
    core.setFairDrain(fair);
    core.admit("n", by("ann", 1));
    core.admit("n", by("ann", 2));
    core.admit("n", by("bob", 3));
    // ann is handed 1; then bob has waited longest: a fair drain takes 3, from behind 2.
    std::optional<RoutingCore::DrainChoice> one = core.takeForDrain();
    ASSERT_TRUE(one);
    core.drainDelivering(*one, kLater);
    core.drainDelivered("a");
    core.freeSlot("a");
    std::optional<RoutingCore::DrainChoice> next = core.takeForDrain();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->entry.evt.issue, fair ? 3 : 2);
    core.drainFailed(*next, "does not answer");
    std::vector<int64_t> left;
    for (const QueuedWork& w : core.queue()) left.push_back(w.evt.issue);
    EXPECT_EQ(left, (std::vector<int64_t>{2, 3}));
    // Interrupted work put back at start goes before everything, in both orders.
    core.requeueInFront({{by("cid", 9), "back"}});
    EXPECT_EQ(core.takeForDrain()->entry.evt.issue, 9);
  }
}

// A pause sits between two other rules: it comes after follow-ups and the share limit, but before
// the routes that would use a free slot.
TEST(RoutingCoreTest, WhilePausedNewWorkWaitsFollowUpsGoOnAndNoDrainTakesAnything) {
  RoutingCore core = threeSlots();
  core.assignNewWork(*core.slot("a"), by("ann", 1), kAt);
  core.admit("n", by("bob", 2));
  core.setPaused(true);
  EXPECT_EQ(describe(core.decide(by("cid", 3))), "paused");
  EXPECT_EQ(describe(core.decide(work(17))), "paused");  // an owner's free slot is not used
  // c is free and bound to this room, so without the pause the request would go straight to it.
  EXPECT_EQ(describe(core.decide(work(0, "!c", ""))), "paused");
  // bob follows up on work that ann started; the match is by repository and issue, not by who
  // asks.
  EXPECT_EQ(describe(core.decide(by("bob", 1))), "follow-up a");
  // bob's request waits and slots b and c are free, so the pause is the only thing holding the
  // drain back.
  EXPECT_FALSE(core.takeForDrain());
  EXPECT_EQ(core.admit("n", by("cid", 3)).outcome, RoutingCore::Admission::kQueued);
  // The limit per requester still decides first.
  core.setMaxPerRequester(1);
  // ann already has issue 1 running, so a second piece exceeds the limit of 1. Refusing it ahead
  // of the pause keeps it from being sent to a queue that would not admit it.
  EXPECT_EQ(describe(core.decide(by("ann", 4))), "over-share");
  core.setPaused(false);
  // Lifting the pause is enough: the requests kept their order, so bob's 2, queued before cid's 3,
  // is the first to be taken.
  std::optional<RoutingCore::DrainChoice> taken = core.takeForDrain();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->entry.evt.issue, 2);
}

}  // namespace
}  // namespace vorna::dispatcher
