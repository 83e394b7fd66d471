#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/model.h"
#include "dispatcher/state_json.h"
#include "events/wakeup_event.h"

namespace vorna::dispatcher {

// The slot table, the queue and the slots a drain has reserved, with every routing decision
// the dispatcher takes: methods take the facts (the event, the time, what a slot answered)
// and return what to do. No I/O and no lock of its own: the dispatcher calls it with its
// table lock held, so a decision and the calls to slots it leads to are one step.
class RoutingCore {
 public:
  // A name given twice keeps its last configuration. `queueLimit`: the entries the queue
  // admits before it refuses more.
  explicit RoutingCore(const std::vector<SlotConfig>& slots, std::size_t queueLimit = kQueueLimit);

  std::size_t queueLimit() const { return queueLimit_; }

  // The rules an operator may switch on. `maxPerRequester`: the pieces of work (on a slot or
  // waiting) one requester may hold at a time, 0 for no limit. `fairDrain`: a drain takes the
  // oldest request of the requester who has waited longest, not the oldest request.
  void setMaxPerRequester(std::size_t max) { maxPerRequester_ = max; }
  std::size_t maxPerRequester() const { return maxPerRequester_; }
  void setFairDrain(bool fair) { fairDrain_ = fair; }
  // Paused: new work waits in the queue and no drain takes anything; follow-ups to work a
  // slot already has are still delivered.
  void setPaused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

  // Who a request counts for: its user, letter case ignored (the forge's user names are);
  // empty when the event names none (such a request is never limited).
  static std::string requesterOf(const WakeupEvent& evt);
  // The distinct pieces of work (repository and issue) the requester holds: slots busy with
  // its work, its waiting requests, and those a drain is handing out.
  std::size_t held(const std::string& requester) const;
  // Whether taking this request as new work would give its requester more than
  // maxPerRequester(). Work it already holds (a follow-up, a request put back in the queue)
  // is not new.
  bool overShare(const WakeupEvent& evt) const;

  const std::map<std::string, SlotState>& slots() const { return slots_; }  // by name
  const std::deque<QueuedWork>& queue() const { return queue_; }            // oldest first
  SlotState* slot(const std::string& name);  // nullptr for a name not configured
  // The first slot in the table (name order) that matches, or nullptr.
  SlotState* findSlot(const std::function<bool(const SlotState&)>& match);
  // Free and not reserved by a drain.
  bool available(const SlotState& slot) const;
  // The slot busy with this work (repository and issue), or nullptr.
  SlotState* workingOn(const std::string& repo, int64_t issue);

  // Where a request goes, in the order the dispatcher tries it.
  enum class Route {
    kFollowUp,   // the slot already working on it: deliver, no assignment
    kPrOwner,    // the free slot that opened the pull request it names
    kBoundRoom,  // the free slot bound to its chat room
    kFreeSlot,   // the free slots in table order, skipping the first that fail
    kOverShare,  // its requester holds maxPerRequester() pieces of work already: not taken
    kPaused,     // routing is paused: to the queue
  };
  struct Step {
    std::string slot;
    std::string unavailable;      // why it is passed over (busy with what); empty: try it
    bool failedRecently = false;  // passed over for its last check (slot health)
  };
  struct Plan {
    Route route = Route::kFreeSlot;
    std::vector<Step> steps;  // one step for the first three routes; every slot for the last
  };

  // What is known of the slots' listeners in advance (the --probe-slots option): a free slot
  // whose last check answered is tried before one not checked lately, and one whose last check
  // failed less than `recent` before `now` is passed over (the pull-request owner route is
  // then not taken, the bound-room route queues the request at once).
  struct Health {
    Timestamp now;
    std::chrono::seconds recent = kRecentFailure;
  };
  enum class Known { kAnswers, kUnknown, kFailedRecently };
  static Known known(const SlotState& slot, const Health& health);
  // A check of a slot's listener made at `at` (its start): kept unless the slot has a newer
  // one. A probe's failure reason becomes the slot's lastFailure, a success clears it;
  // routing's own checks set lastFailure themselves (`reason` nullptr). True when the slot
  // answered after a failed check (it has come back).
  bool recordCheck(const std::string& name, bool answered, Timestamp at,
                   const std::string* reason = nullptr);

  // Without `health`: the order of the table, every free slot tried.
  Plan decide(const WakeupEvent& evt, const std::optional<Health>& health = std::nullopt) const;

  // Queue admission: an entry for the same work (repository and issue) is updated in place;
  // otherwise a request over its requester's share is refused, and any other appended while
  // the queue holds fewer than queueLimit() entries.
  enum class Admission { kQueued, kUpdated, kFull, kOverShare };
  struct Admitted {
    Admission outcome = Admission::kFull;
    std::size_t queueLength = 0;  // after admission
  };
  Admitted admit(const std::string& intent, const WakeupEvent& evt);

  // The slot takes new work: busy with the event's repository and issue since `now`, and a
  // queue entry for the same work is dropped (returns how many).
  std::size_t assignNewWork(SlotState& slot, const WakeupEvent& evt, Timestamp now);
  static void markAssigned(SlotState& slot, const std::string& repo, int64_t issue, Timestamp now);

  // What an assignment changes, to be put back when its delivery fails.
  struct Undo {
    SlotState slot;
    std::deque<QueuedWork> queue;
    std::map<std::string, uint64_t> servedAt;
  };
  Undo undoPoint(const SlotState& slot) const { return {slot, queue_, servedAt_}; }
  void undo(const Undo& undo);

  // A cancel of work that only waits: its queue entry (repository and issue) is dropped.
  // False when none waits.
  bool cancelQueued(const std::string& repo, int64_t issue);

  // /slot/free: free, assignment and its time cleared, the opened pull request kept. False
  // for a name not configured.
  bool freeSlot(const std::string& name);
  // /slot/opened-pr. False for a name not configured.
  bool recordOpenedPr(const std::string& name, int64_t pr);
  // A stop: free, assignment and opened pull request cleared, the assignment time kept.
  static void releaseAfterStop(SlotState& slot);

  // The drain's choice: the oldest queued request (with fairDrain, the oldest of the
  // requester who has waited longest) and the first available slot, the slot
  // reserved (no other decision takes it) and the request kept at the front of what is
  // saved until the drain has settled. nullopt with an empty queue or no available slot.
  // `passedOver`: slots this drain has already tried and failed, not chosen again by it.
  struct DrainChoice {
    QueuedWork entry;
    SlotState slot;  // as it was chosen
  };
  // With `health`, answering slots are chosen first and recently failed ones never.
  std::optional<DrainChoice> takeForDrain(const std::set<std::string>& passedOver = {},
                                          const std::optional<Health>& health = std::nullopt);
  // The chosen slot passed its check: busy with the request, which is now saved with it.
  void drainDelivering(const DrainChoice& choice, Timestamp now);
  // The drain failed: the slot as it was chosen (with the reason), the request back in front
  // (with fairDrain, back in its place among the waiting).
  void drainFailed(const DrainChoice& choice, const std::string& reason);
  // The slot took the request.
  void drainDelivered(const std::string& slot);
  // Whether a drain is delivering this work, or to this slot.
  bool drainingWork(const std::string& repo, int64_t issue) const;
  bool reserved(const std::string& slot) const { return reserved_.contains(slot); }

  // Appends entries read back at start, beyond the admission limit if there are more.
  void restoreQueue(const std::vector<QueuedWork>& entries);

  // Puts work read back at start in front of the queue, in the order given, beyond the
  // admission limit if need be: restored work is never refused. A queued entry for the same
  // work (repository and issue) moves to the front instead, as it carries the request's words.
  void requeueInFront(const std::vector<QueuedWork>& entries);

  // What the state file holds now: the table, and the queue with the requests drains have
  // taken but not yet put on a slot in front (in the order taken).
  DispatcherState persisted() const;

 private:
  std::map<std::string, SlotState> slots_;
  std::deque<QueuedWork> queue_;
  std::size_t queueLimit_ = kQueueLimit;
  struct Reservation {
    QueuedWork work;
    uint64_t taken = 0;
    bool onSlot = false;  // the slot is marked busy with it
  };
  std::map<std::string, Reservation> reserved_;
  uint64_t reservations_ = 0;

  // The fair share and the fair drain. Turns are counted, not timed: each queued request and
  // each hand-out to a requester takes the next turn.
  using WorkKey = std::pair<std::string, int64_t>;  // repository, issue
  std::size_t maxPerRequester_ = 0;
  bool fairDrain_ = false;
  bool paused_ = false;
  uint64_t turn_ = 0;
  std::map<WorkKey, uint64_t> queuedAt_;      // a waiting request's turn (0: before any)
  std::map<std::string, uint64_t> servedAt_;  // a requester's last hand-out
  uint64_t queuedTurn(const QueuedWork& work) const;
  std::set<WorkKey> heldWork(const std::string& requester) const;
  void served(const std::string& requester);
  std::size_t fairPick() const;  // the queue index a fair drain takes
  void forgetLeftWork();         // turns of requests, and requesters, no longer waiting
};

}  // namespace vorna::dispatcher
