/*
 * Keeps the slot table, the queue and the reservations of running drains, and decides from them
 * where a request goes. decide changes nothing and returns a plan; the caller tries its steps and
 * then records the result with assignNewWork or admit. Queued work leaves through takeForDrain,
 * then drainDelivering, then drainDelivered or drainFailed, and a reservation holds both slot and
 * entry from the first to the last of these. One growing turn counter orders queue entries and
 * hand-outs for the fair choice. Nothing here locks or contacts a slot, so callers must serialise
 * their calls.
 */
#include "dispatcher/routing_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/text.h"

namespace vorna::dispatcher {
namespace {

// Repository and issue together identify a piece of work. Who asked and with what text does not
// count, so a second person's request on the same issue updates the first.
bool sameWork(const WakeupEvent& evt, const std::string& repo, int64_t issue) {
  return evt.repo == repo && evt.issue == issue;
}

std::string passedOverReason(const SlotState& slot, Timestamp now) {
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now.at - slot.checkedAt.at);
  // Gives, for example, "b passed over: its last check failed 12 s ago (connection refused)". The
  // lower bound of zero keeps a check dated after now from showing a negative age.
  return fmt::format("{} passed over: its last check failed {} s ago{}", slot.config.name,
                     std::max<int64_t>(ago.count(), 0),
                     slot.lastFailure.empty() ? std::string() : " (" + slot.lastFailure + ")");
}

}  // namespace

RoutingCore::RoutingCore(const std::vector<SlotConfig>& slots, std::size_t queueLimit)
    : queueLimit_(queueLimit) {
  for (const SlotConfig& config : slots) {
    SlotState slot;
    slot.config = config;
    // Keyed by name, so of two configurations with one name the later replaces the earlier.
    slots_[config.name] = std::move(slot);
  }
}

SlotState* RoutingCore::slot(const std::string& name) {
  auto it = slots_.find(name);
  return it == slots_.end() ? nullptr : &it->second;
}

SlotState* RoutingCore::findSlot(const std::function<bool(const SlotState&)>& match) {
  for (auto& [name, slot] : slots_) {
    if (match(slot)) return &slot;
  }
  return nullptr;
}

// The reservation matters because a slot taken by a drain still reads free until drainDelivering
// marks it busy; by status alone it could be given away twice.
bool RoutingCore::available(const SlotState& slot) const {
  return slot.status == kFree && !reserved_.contains(slot.config.name);
}

SlotState* RoutingCore::workingOn(const std::string& repo, int64_t issue) {
  return findSlot([&](const SlotState& s) {
    return s.status == kBusy && s.assignedRepo == repo && s.assignedIssue == issue;
  });
}

// A good answer counts however old it is, while a failure counts just for the span health.recent.
// With 30 s, a failure 29 s ago is recent, and one exactly 30 s ago makes the slot unknown and
// worth trying again.
RoutingCore::Known RoutingCore::known(const SlotState& slot, const Health& health) {
  if (slot.checkedAt.isZero()) return Known::kUnknown;
  if (slot.answered) return Known::kAnswers;
  return health.now.at - slot.checkedAt.at < health.recent ? Known::kFailedRecently
                                                           : Known::kUnknown;
}

bool RoutingCore::recordCheck(const std::string& name, bool answered, Timestamp at,
                              const std::string* reason) {
  SlotState* found = slot(name);
  // Checks can finish out of order; one that is older than the recorded result must not overwrite
  // it. An equal time is accepted.
  if (!found || at.at < found->checkedAt.at) return false;
  // Worked out before the fields change, since it compares the old answer with the new. A first
  // check that succeeds is no comeback, as there was no failure before it.
  const bool cameBack = answered && !found->checkedAt.isZero() && !found->answered;
  found->checkedAt = at;
  found->answered = answered;
  // A null reason leaves lastFailure alone, for callers that set the text themselves.
  if (reason) found->lastFailure = answered ? std::string() : *reason;
  return cameBack;
}

// The order of the tests is the policy. Work already on a slot comes first, so follow-ups reach it
// even while routing is paused or the requester is at the limit. Share and pause come next, then
// the pull request's owner, the room's slot, and last the free slots.
RoutingCore::Plan RoutingCore::decide(const WakeupEvent& evt,
                                      const std::optional<Health>& health) const {
  // Without health no slot counts as failed, and routing goes by status and reservations alone.
  const auto failedRecently = [&](const SlotState& s) {
    return health && known(s, *health) == Known::kFailedRecently;
  };
  const auto first = [&](const std::function<bool(const SlotState&)>& match) -> const SlotState* {
    for (const auto& [name, slot] : slots_) {
      if (match(slot)) return &slot;
    }
    return nullptr;
  };
  if (const SlotState* sticky = first([&](const SlotState& s) {
        return s.status == kBusy && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue;
      })) {
    return {Route::kFollowUp, {{sticky->config.name, {}}}};
  }
  if (overShare(evt)) return {Route::kOverShare, {}};
  if (paused_) return {Route::kPaused, {}};
  // openedPr is 0 on a slot without a pull request, so issue 0 would match every such slot. An
  // empty room id is kept out below for the same reason.
  if (evt.issue != 0) {
    // An owner that failed recently is left out of the match, and the request goes on to the
    // routes below. The bound room differs: its slot stays chosen, with the failure as the reason
    // to queue.
    if (const SlotState* owner = first([&](const SlotState& s) {
          return available(s) && s.openedPr == evt.issue && !failedRecently(s);
        })) {
      return {Route::kPrOwner, {{owner->config.name, {}}}};
    }
  }
  if (!evt.matrixRoomId.empty()) {
    if (const SlotState* bound = first([&](const SlotState& s) {
          return available(s) && s.config.matrixRoomId == evt.matrixRoomId;
        })) {
      return {
          Route::kBoundRoom,
          {{bound->config.name, failedRecently(*bound) ? passedOverReason(*bound, health->now) : "",
            failedRecently(*bound)}}};
    }
  }
  Plan plan;
  // With health: the answering free slots first, then those not checked lately, then the busy
  // and passed-over ones (each in table order); without it, the table's order.
  std::vector<Step> unknown;
  std::vector<Step> rest;
  // Slots that cannot take the request are listed too, because the caller builds its explanation
  // from their texts. With health, a busy, b not checked lately and c answering give the order c,
  // b, a; without it the order stays a, b, c.
  for (const auto& [name, slot] : slots_) {
    if (!available(slot)) {
      (health ? rest : plan.steps)
          .push_back({name, slot.status == kBusy
                                ? fmt::format("{} busy with {}", name,
                                              slot.assignedRepo.empty() && slot.assignedIssue == 0
                                                  ? std::string("chat work")
                                                  : fmt::format("{}#{}", slot.assignedRepo,
                                                                slot.assignedIssue))
                                : fmt::format("{} taking a queued request", name)});
    } else if (!health || known(slot, *health) == Known::kAnswers) {
      plan.steps.push_back({name, {}});
    } else if (known(slot, *health) == Known::kUnknown) {
      unknown.push_back({name, {}});
    } else {
      rest.push_back({name, passedOverReason(slot, health->now), true});
    }
  }
  plan.steps.insert(plan.steps.end(), unknown.begin(), unknown.end());
  plan.steps.insert(plan.steps.end(), rest.begin(), rest.end());
  return plan;
}

// Lower case, so that "Ann" and "ann" share one limit and one place in the fair order. Names
// passed to held, heldWork and served must have this form.
std::string RoutingCore::requesterOf(const WakeupEvent& evt) { return asciiLower(evt.user); }

// Collects work from slots, queue and reservations in a set, so the same issue found in two places
// counts once. An empty requester holds nothing.
std::set<RoutingCore::WorkKey> RoutingCore::heldWork(const std::string& requester) const {
  std::set<WorkKey> work;
  if (requester.empty()) return work;
  for (const auto& [name, slot] : slots_) {
    if (slot.status == kBusy && slot.requester == requester) {
      work.insert({slot.assignedRepo, slot.assignedIssue});
    }
  }
  for (const QueuedWork& entry : queue_) {
    if (requesterOf(entry.evt) == requester) work.insert({entry.evt.repo, entry.evt.issue});
  }
  for (const auto& [name, reservation] : reserved_) {
    // Once on its slot, the slot counts it.
    if (!reservation.onSlot && requesterOf(reservation.work.evt) == requester) {
      work.insert({reservation.work.evt.repo, reservation.work.evt.issue});
    }
  }
  return work;
}

std::size_t RoutingCore::held(const std::string& requester) const {
  return heldWork(requester).size();
}

// A limit of 0 turns the check off, and a request without a user is not limited. With a limit of
// 2, a requester holding one piece of work gets in and one holding two is refused.
bool RoutingCore::overShare(const WakeupEvent& evt) const {
  if (maxPerRequester_ == 0) return false;
  const std::string requester = requesterOf(evt);
  if (requester.empty()) return false;
  // Work that already waits or is on a slot, whoever asked for it, takes no more room: the
  // request updates (or supersedes) what is there.
  for (const QueuedWork& entry : queue_) {
    if (sameWork(entry.evt, evt.repo, evt.issue)) return false;
  }
  for (const auto& [name, slot] : slots_) {
    if (slot.status == kBusy && slot.assignedRepo == evt.repo && slot.assignedIssue == evt.issue)
      return false;
  }
  // Work that a drain has taken is neither in the queue nor yet on a slot, so the two loops above
  // would miss it.
  if (drainingWork(evt.repo, evt.issue)) return false;
  return held(requester) >= maxPerRequester_;
}

// Work without a recorded turn gets 0 and so sorts before everything that has one.
uint64_t RoutingCore::queuedTurn(const QueuedWork& work) const {
  const auto it = queuedAt_.find({work.evt.repo, work.evt.issue});
  return it == queuedAt_.end() ? 0 : it->second;
}

void RoutingCore::served(const std::string& requester) {
  if (requester.empty()) return;
  servedAt_[requester] = ++turn_;
  // The allowance of 64 keeps the clean-up from running on each hand-out while still bounding the
  // map: with 3 queued and 1 reserved, the 69th requester sets it off.
  if (servedAt_.size() > queue_.size() + reserved_.size() + 64) forgetLeftWork();
}

// Leaving the queue does not erase a turn, so turns of cancelled or delivered work pile up until
// this drops them. Reserved work counts as waiting, because drainFailed needs its turn to put it
// back.
void RoutingCore::forgetLeftWork() {
  std::set<WorkKey> waiting;
  for (const QueuedWork& entry : queue_) waiting.insert({entry.evt.repo, entry.evt.issue});
  for (const auto& [name, reservation] : reserved_) {
    waiting.insert({reservation.work.evt.repo, reservation.work.evt.issue});
  }
  std::erase_if(queuedAt_, [&](const auto& turn) { return !waiting.contains(turn.first); });
  // A requester with nothing waiting: whatever it asks next is queued in a later turn than its
  // last hand-out, which then no longer counts.
  std::set<std::string> requesters;
  for (const QueuedWork& entry : queue_) requesters.insert(requesterOf(entry.evt));
  for (const auto& [name, reservation] : reserved_) {
    requesters.insert(requesterOf(reservation.work.evt));
  }
  std::erase_if(servedAt_, [&](const auto& served) { return !requesters.contains(served.first); });
}

// Returns the index of the entry to hand out next, comparing requesters and not single entries, so
// that many requests from one person do not hold up another's. An empty queue also gives 0, so
// callers must rule that out first.
std::size_t RoutingCore::fairPick() const {
  // Per requester, its oldest waiting request; a request without a requester stands alone.
  struct Oldest {
    uint64_t turn;
    std::size_t index;
  };
  std::map<std::string, Oldest> oldest;
  std::vector<Oldest> alone;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    const std::string requester = requesterOf(queue_[i].evt);
    const Oldest here{queuedTurn(queue_[i]), i};
    if (requester.empty()) {
      alone.push_back(here);
      continue;
    }
    // try_emplace leaves an existing entry in place; it is replaced when this one has a smaller
    // turn, as position in the queue alone does not tell the age.
    auto [it, added] = oldest.try_emplace(requester, here);
    if (!added && here.turn < it->second.turn) it->second = here;
  }
  // A requester has waited since its last hand-out, or since its oldest request when that
  // came later; the longest wait wins, then the older request.
  using Rank = std::tuple<uint64_t, uint64_t, std::size_t>;
  std::optional<Rank> best;
  const auto consider = [&](uint64_t since, const Oldest& request) {
    const Rank rank{since, request.turn, request.index};
    if (!best || rank < *best) best = rank;
  };
  for (const auto& [requester, request] : oldest) {
    const auto served = servedAt_.find(requester);
    // Say ann queued at turns 1, 2 and 3 and bob at 4. Ann's first request goes out and is
    // recorded at turn 5. She now ranks from max(5, 2) = 5 and bob from max(0, 4) = 4, so bob is
    // next although ann's second request is older.
    consider(std::max(served == servedAt_.end() ? 0 : served->second, request.turn), request);
  }
  for (const Oldest& request : alone) consider(request.turn, request);
  return best ? std::get<2>(*best) : 0;
}

// Fresh turns are given in the stored order, so the fair choice sees the entries as they stood.
// The queue limit is not applied: a restored request was accepted before.
void RoutingCore::restoreQueue(const std::vector<QueuedWork>& entries) {
  for (const QueuedWork& work : entries) queuedAt_[{work.evt.repo, work.evt.issue}] = ++turn_;
  queue_.insert(queue_.end(), entries.begin(), entries.end());
}

void RoutingCore::requeueInFront(const std::vector<QueuedWork>& entries) {
  std::deque<QueuedWork> front;
  for (const QueuedWork& work : entries) {
    const auto same = [&](const QueuedWork& e) {
      return sameWork(e.evt, work.evt.repo, work.evt.issue);
    };
    // If the list names the same work twice, the first mention stands.
    if (std::any_of(front.begin(), front.end(), same)) continue;
    auto queued = std::find_if(queue_.begin(), queue_.end(), same);
    if (queued == queue_.end()) {
      front.push_back(work);
      continue;
    }
    // A request for the same work already in the queue takes the interrupted one's place at the
    // front, so its intent is kept and the work still appears once.
    front.push_back(*queued);
    queue_.erase(queued);
  }
  // Work interrupted by the restart has waited longer than anything queued since.
  for (const QueuedWork& work : front) queuedAt_[{work.evt.repo, work.evt.issue}] = 0;
  queue_.insert(queue_.begin(), front.begin(), front.end());
}

// Looks for the same work first, as an update takes no room and must pass even with a full queue.
// The entry is replaced where it stands and keeps its turn, so rewording a request does not cost
// its place.
RoutingCore::Admitted RoutingCore::admit(const std::string& intent, const WakeupEvent& evt) {
  for (QueuedWork& entry : queue_) {
    if (sameWork(entry.evt, evt.repo, evt.issue)) {
      entry = {evt, intent};
      return {Admission::kUpdated, queue_.size()};
    }
  }
  if (overShare(evt)) return {Admission::kOverShare, queue_.size()};
  if (queue_.size() >= queueLimit_) return {Admission::kFull, queue_.size()};
  // Has to run before the new turn is recorded: the request is not in the queue yet, and the
  // clean-up would drop its turn as belonging to nothing.
  if (queuedAt_.size() > queue_.size() + reserved_.size() + 64) forgetLeftWork();
  queuedAt_[{evt.repo, evt.issue}] = ++turn_;
  queue_.push_back({evt, intent});
  return {Admission::kQueued, queue_.size()};
}

// Leaves requester and deliveryPending to the callers, which set them differently for direct
// assignments and drains.
void RoutingCore::markAssigned(SlotState& slot, const std::string& repo, int64_t issue,
                               Timestamp now) {
  slot.status = kBusy;
  slot.assignedIssue = issue;
  slot.assignedRepo = repo;
  slot.assignedAt = now;
}

std::size_t RoutingCore::assignNewWork(SlotState& slot, const WakeupEvent& evt, Timestamp now) {
  markAssigned(slot, evt.repo, evt.issue, now);
  slot.requester = requesterOf(evt);
  // A direct assignment counts as a hand-out too, so this requester's other waiting requests fall
  // behind those of people who got nothing meanwhile.
  served(slot.requester);
  // An older request for the same work still waiting in the queue is superseded by this one,
  // which the slot now has; handing it out later would put a second slot on the same work.
  return std::erase_if(
      queue_, [&](const QueuedWork& entry) { return sameWork(entry.evt, evt.repo, evt.issue); });
}

// Puts back a state saved before an assignment. The turn counter is not wound back; turns are only
// compared, so a gap between them does no harm.
void RoutingCore::undo(const Undo& undo) {
  slots_.at(undo.slot.config.name) = undo.slot;
  queue_ = undo.queue;
  servedAt_ = undo.servedAt;
}

// Searches the queue alone. Work that a drain has already taken is not there, and the answer for
// it is false.
bool RoutingCore::cancelQueued(const std::string& repo, int64_t issue) {
  return std::erase_if(
             queue_, [&](const QueuedWork& entry) { return sameWork(entry.evt, repo, issue); }) > 0;
}

// Keeps openedPr, so that a later comment on the pull request comes back to the slot that opened
// it. Health results stay as well, since finishing work says nothing about them.
bool RoutingCore::freeSlot(const std::string& name) {
  SlotState* found = slot(name);
  if (!found) return false;
  found->status = kFree;
  found->assignedIssue = 0;
  found->assignedRepo.clear();
  found->assignedAt = Timestamp{};
  found->deliveryPending = false;
  found->requester.clear();
  return true;
}

bool RoutingCore::recordOpenedPr(const std::string& name, int64_t pr) {
  SlotState* found = slot(name);
  if (!found) return false;
  found->openedPr = pr;
  // The page shows a pull request next to the work it was opened for, and no other.
  found->openedPrDuring = found->status == kBusy ? found->assignedAt : Timestamp{};
  return true;
}

void RoutingCore::releaseAfterStop(SlotState& slot) {
  slot.status = kFree;
  slot.assignedIssue = 0;
  slot.assignedRepo.clear();
  // Unlike freeSlot, a stop also ends the claim on the pull request, so the next comment on it is
  // routed like any other.
  slot.openedPr = 0;
  slot.deliveryPending = false;
  slot.requester.clear();
}

// Pairs one waiting entry with one free slot and reserves both. Returns nothing when the queue is
// empty, routing is paused or no slot qualifies. passedOver names slots the caller does not want
// to be offered.
std::optional<RoutingCore::DrainChoice> RoutingCore::takeForDrain(
    const std::set<std::string>& passedOver, const std::optional<Health>& health) {
  if (queue_.empty() || paused_) return std::nullopt;
  const auto candidate = [&](const SlotState& s) {
    return available(s) && !passedOver.contains(s.config.name);
  };
  SlotState* slot = nullptr;
  if (!health) {
    slot = findSlot(candidate);
  } else {
    // Answering slots go first, then those with no recent result. A slot that failed recently is
    // not taken at all, so the entry stays queued.
    slot = findSlot(
        [&](const SlotState& s) { return candidate(s) && known(s, *health) == Known::kAnswers; });
    if (!slot) {
      slot = findSlot(
          [&](const SlotState& s) { return candidate(s) && known(s, *health) == Known::kUnknown; });
    }
  }
  if (!slot) return std::nullopt;
  const auto taken = queue_.begin() + static_cast<std::ptrdiff_t>(fairDrain_ ? fairPick() : 0);
  // The slot is copied before anything changes on it; drainFailed restores the assignment from
  // this copy.
  DrainChoice choice{std::move(*taken), *slot};
  queue_.erase(taken);
  // The slot still reads "free" while the drain checks it without the lock; the reservation
  // keeps every other decision off it until the drain has settled, and keeps the entry in the
  // state file.
  reserved_[slot->config.name] = {choice.entry, ++reservations_, false};
  return choice;
}

// Must follow takeForDrain for the same choice, as the reservation is looked up with at(), which
// throws when there is none.
void RoutingCore::drainDelivering(const DrainChoice& choice, Timestamp now) {
  const std::string& name = choice.slot.config.name;
  SlotState& slot = slots_.at(name);
  markAssigned(slot, choice.entry.evt.repo, choice.entry.evt.issue, now);
  slot.deliveryPending = true;
  slot.requester = requesterOf(choice.entry.evt);
  // From here the slot itself stands for the work: heldWork counts it there, and persisted no
  // longer writes it into the queue.
  reserved_.at(name).onSlot = true;
}

void RoutingCore::drainFailed(const DrainChoice& choice, const std::string& reason) {
  const std::string& name = choice.slot.config.name;
  SlotState& slot = slots_.at(name);
  // Before drainDelivering the slot's assignment was never touched, so there is nothing to
  // restore. Afterwards the assignment fields alone go back, which keeps any check result recorded
  // in the meantime.
  if (reserved_.at(name).onSlot) {
    slot.status = choice.slot.status;
    slot.assignedIssue = choice.slot.assignedIssue;
    slot.assignedRepo = choice.slot.assignedRepo;
    slot.assignedAt = choice.slot.assignedAt;
    slot.deliveryPending = false;
    slot.requester = choice.slot.requester;
  }
  slot.lastFailure = reason;
  reserved_.erase(name);
  if (!fairDrain_) {
    queue_.push_front(choice.entry);
    return;
  }
  // Back among the waiting by the turn it was queued in.
  const uint64_t turn = queuedTurn(choice.entry);
  // Goes in before the first entry with a later turn: with 2, 5 and 7 waiting, an entry of turn 4
  // lands between 2 and 5.
  queue_.insert(std::find_if(queue_.begin(), queue_.end(),
                             [&](const QueuedWork& e) { return queuedTurn(e) > turn; }),
                choice.entry);
}

void RoutingCore::drainDelivered(const std::string& name) {
  SlotState& slot = slots_.at(name);
  slot.deliveryPending = false;
  slot.lastFailure.clear();
  // Reads the requester from the reservation, so it has to come before the erase. Counting the
  // hand-out here, and not at the take, means a failed drain does not cost the requester its
  // place.
  served(requesterOf(reserved_.at(name).work.evt));
  reserved_.erase(name);
}

// Covers a reservation from the take until the drain settles, whether or not the work is on its
// slot yet.
bool RoutingCore::drainingWork(const std::string& repo, int64_t issue) const {
  for (const auto& [slot, inFlight] : reserved_) {
    if (sameWork(inFlight.work.evt, repo, issue)) return true;
  }
  return false;
}

DispatcherState RoutingCore::persisted() const {
  DispatcherState state;
  state.slots = slots_;
  // Work a drain has taken but not yet put on its slot stays in the file where it was, at the
  // front of the queue, so that a crash meanwhile loses nothing.
  std::vector<const Reservation*> taken;
  for (const auto& [name, reservation] : reserved_) {
    if (!reservation.onSlot) taken.push_back(&reservation);
  }
  // Reservations are keyed by slot name, so their order there says nothing about the queue. Sorted
  // by the number given at the take, A taken before B with C still waiting is written as A, B, C.
  std::sort(taken.begin(), taken.end(),
            [](const Reservation* a, const Reservation* b) { return a->taken < b->taken; });
  for (const Reservation* reservation : taken) state.queue.push_back(reservation->work);
  state.queue.insert(state.queue.end(), queue_.begin(), queue_.end());
  return state;
}

}  // namespace vorna::dispatcher
