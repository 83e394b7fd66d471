// Work leaving slots: the queue drain, stops, and closed pull requests.
#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "base/error.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/dispatcher_impl.h"
#include "dispatcher/slot_failure.h"

namespace vorna::dispatcher {

// The drain runs as a task of drains_, the same group waitForDrains waits on. Several can run side
// by side, so drainStep relies on its reservation, not on being alone.
void DispatcherImpl::startDrain(bool all) {
  drains_.start([this, all] { tryDrainQueue(all); });
}

void DispatcherImpl::waitForDrains() { drains_.wait(); }

// A step returns true after a failed attempt too. With all or drainAll_ set the loop then goes on,
// and passedOver keeps it from choosing the slot that just failed; otherwise one attempt, good or
// bad, ends the drain. passedOver lasts for this call only, so the next drain may try the slot
// again.
void DispatcherImpl::tryDrainQueue(bool all) {
  std::set<std::string> passedOver;
  while (drainStep(passedOver) && (drainAll_ || all)) {
  }
}

// False means there was nothing to take, not that a delivery failed. The choice is reserved under
// the lock, but the identity check and the delivery run without it, so each outcome has to end the
// reservation through drainFailed or drainDelivered and then wake those waiting on
// reservationEnded_.
bool DispatcherImpl::drainStep(std::set<std::string>& passedOver) {
  std::optional<RoutingCore::DrainChoice> taken;
  {
    auto lock = tableLock();
    taken = core_.takeForDrain(passedOver, health());
  }
  if (!taken) return false;
  const RoutingCore::DrainChoice& choice = *taken;
  const QueuedWork& entry = choice.entry;
  const std::string& name = choice.slot.config.name;
  // With mu_ held: the slot as chosen, the entry back in front of the queue.
  const auto giveBack = [&](const std::string& reason) {
    core_.drainFailed(choice, reason);
    reservationEnded_.notify_all();
  };
  // Read before the identity check and recorded with each outcome, so a slow delivery does not
  // make the check look more recent than it was.
  const Timestamp checked = now_();
  try {
    slotClient_.verifyIdentity(choice.slot.config);
  } catch (const std::exception& e) {
    logf("dispatcher: queue drain: slot {} identity check failed: {}", name, e.what());
    const std::string reason = identityFailureReason(e.what());
    {
      // Giving the entry back and recording the failed check share one hold of the lock, so nobody
      // sees the slot released without also seeing that its check failed.
      auto lock = tableLock();
      giveBack(reason);
      core_.recordCheck(name, false, checked);
    }
    passedOver.insert(name);
    decided("queued",
            fmt::format("queued: {} could not take {}#{} from the queue: {}", name, entry.evt.repo,
                        entry.evt.issue, reason),
            entry.evt.repo, entry.evt.issue);
    return true;  // the file still holds the entry where it was
  }
  // Set by the failure callback below and read in the catch, where it words the decision.
  std::string reason;
  try {
    // The first callback marks the slot as being delivered to and returns the state to save, the
    // second sends without the lock, and the third undoes the reservation and returns the state as
    // it is after that.
    persistence_.deliverSaved(
        [&] {
          auto lock = tableLock();
          core_.drainDelivering(choice, now_());
          return persistence_.take(core_);
        },
        [&] {
          slotClient_.deliver(choice.slot.config, dispatchMsg(entry.intent, name, entry.evt));
        },
        [&](const std::exception& e) {
          logf("dispatcher: queue drain: slot {} unreachable: {}", name, e.what());
          reason = deliveryFailureReason(e.what());
          auto lock = tableLock();
          giveBack(reason);
          core_.recordCheck(name, false, checked);
          return persistence_.take(core_);
        });
  } catch (const std::exception&) {
    passedOver.insert(name);
    decided("queued",
            fmt::format("queued: {} could not take {}#{} from the queue: {}", name, entry.evt.repo,
                        entry.evt.issue, reason),
            entry.evt.repo, entry.evt.issue);
    return true;
  }
  {
    auto lock = tableLock();
    core_.drainDelivered(name);
    core_.recordCheck(name, true, checked);
    reservationEnded_.notify_all();
  }
  save();  // the slot took its work
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", entry.evt.issue,
       entry.evt.repo, name);
  decided("assigned",
          fmt::format("from the queue: {} took {}#{}", name, entry.evt.repo, entry.evt.issue),
          entry.evt.repo, entry.evt.issue);
  // The clock may read earlier than the recorded start: 12:00:03 against 12:00:05 would give -2
  // seconds, which is observed as 0.
  if (auto since = decisions_.waitingSince(entry.evt.repo, entry.evt.issue)) {
    metrics_->queueWait.observe(
        std::max(std::chrono::duration<double>(now_().at - since->at).count(), 0.0));
  }
  decisions_.dequeued(entry.evt.repo, entry.evt.issue);
  // Comes after the delivery and the save, so a request whose delivery failed gets no pick-up
  // comment.
  acks_.asSlot(name, entry.evt.repo, entry.evt.issue, pickedUpComment(name, entry.intent),
               "dispatcher: post queue-drain ack failed");
  return true;
}

// While a drain holds the entry it is out of the queue, so cancelling waits for that drain first.
// Afterwards either a slot works on the issue, and the answer is false, or the entry is back and
// can be removed.
bool DispatcherImpl::cancelQueuedWork(const std::string& repo, int64_t issue) {
  {
    auto lock = tableLock();
    waitForDrainOf(lock, repo, issue);
    if (core_.workingOn(repo, issue) || !core_.cancelQueued(repo, issue)) return false;
  }
  save();
  logf("dispatcher: removed the queued request for issue={} repo={}", issue, repo);
  decided("cancelled", fmt::format("cancelled: {}#{} removed from the queue", repo, issue), repo,
          issue);
  decisions_.dequeued(repo, issue);
  return true;
}

void DispatcherImpl::sendStop(const SlotState& slot) {
  observeBusyTime(slot);
  try {
    slotClient_.deliver(slot.config, buildStopEvent(slot.assignedRepo, slot.assignedIssue));
  } catch (const std::exception& e) {
    logf("dispatcher: stop signal to slot {} failed: {}", slot.config.name, e.what());
  }
}

// The lock is kept while the stop is sent, so nobody can give the slot other work between the
// signal and the release. sendStop swallows a delivery failure, so an unreachable slot is freed as
// well.
void DispatcherImpl::stopSlotForIssue(const std::string& repo, int64_t issue) {
  {
    auto lock = tableLock();
    waitForDrainOf(lock, repo, issue);
    SlotState* slot = core_.workingOn(repo, issue);
    if (!slot) {
      lock.unlock();
      logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
      return;
    }
    sendStop(*slot);
    noteTriggerSlot(slot->config.name);
    RoutingCore::releaseAfterStop(*slot);
    logf("dispatcher: slot {} marked free after stop", slot->config.name);
    decided("stopped", fmt::format("stopped: {} on {}#{}", slot->config.name, repo, issue), repo,
            issue);
  }
  save();
  // The freed slot may take queued work at once.
  startDrain();
}

// The pull request's number is matched against the issue a slot is assigned to, not against the
// pull request a slot has opened.
void DispatcherImpl::handlePullRequestClosed(const WakeupEvent& evt) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue, evt.status,
       evt.repo);
  stopSlotForIssue(evt.repo, evt.issue);
}

}  // namespace vorna::dispatcher
