// Work leaving slots: the queue drain, stops, and closed pull requests.
#include <algorithm>
#include <chrono>

#include "base/error.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/slot_failure.h"

namespace vorna::dispatcher {

void Dispatcher::startDrain() {
  drains_.start([this] { tryDrainQueue(); });
}

void Dispatcher::waitForDrains() { drains_.wait(); }

void Dispatcher::tryDrainQueue() {
  QueuedWork entry;
  SlotState chosen;
  {
    auto lock = tableLock();
    if (queue_.empty()) return;
    SlotState* slot = findSlot([&](const SlotState& s) { return available(s); });
    if (!slot) return;
    entry = std::move(queue_.front());
    queue_.pop_front();
    // The slot still reads "free" while the drain checks it without the lock; the
    // reservation keeps every other decision off it until the drain has settled, and keeps
    // the entry in the state file.
    reserved_[slot->config.name] = {entry, ++reservations_, false};
    chosen = *slot;
  }
  const std::string& name = chosen.config.name;
  // With mu_ held: puts the entry back in front of the queue and ends the reservation.
  const auto giveBack = [&] {
    reserved_.erase(name);
    queue_.push_front(entry);
    reservationEnded_.notify_all();
  };
  try {
    verifySlotIdentity(chosen);
  } catch (const std::exception& e) {
    logf("dispatcher: queue drain: slot {} identity check failed: {}", name, e.what());
    const std::string reason = identityFailureReason(e.what());
    {
      auto lock = tableLock();
      slots_.at(name).lastFailure = reason;
      giveBack();
    }
    decided("queued",
            fmt::format("queued: {} could not take {}#{} from the queue: {}", name, entry.evt.repo,
                        entry.evt.issue, reason),
            entry.evt.repo, entry.evt.issue);
    return;  // the file still holds the entry where it was
  }
  {
    auto lock = tableLock();
    SlotState& slot = slots_.at(name);
    markAssigned(slot, entry.evt.repo, entry.evt.issue);
    slot.deliveryPending = true;
    reserved_.at(name).onSlot = true;
  }
  // On disk before the slot hears of it, as every assignment.
  save();
  try {
    postToSlot(chosen, dispatchMsg(entry.intent, name, entry.evt));
  } catch (const std::exception& e) {
    logf("dispatcher: queue drain: slot {} unreachable: {}", name, e.what());
    const std::string reason = deliveryFailureReason(e.what());
    {
      auto lock = tableLock();
      SlotState& slot = slots_.at(name);
      slot.status = chosen.status;
      slot.assignedIssue = chosen.assignedIssue;
      slot.assignedRepo = chosen.assignedRepo;
      slot.assignedAt = chosen.assignedAt;
      slot.deliveryPending = false;
      slot.lastFailure = reason;
      giveBack();
    }
    save();
    decided("queued",
            fmt::format("queued: {} could not take {}#{} from the queue: {}", name, entry.evt.repo,
                        entry.evt.issue, reason),
            entry.evt.repo, entry.evt.issue);
    return;
  }
  {
    auto lock = tableLock();
    SlotState& slot = slots_.at(name);
    slot.deliveryPending = false;
    slot.lastFailure.clear();
    reserved_.erase(name);
    reservationEnded_.notify_all();
  }
  save();  // the slot took its work
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", entry.evt.issue,
       entry.evt.repo, name);
  decided("assigned",
          fmt::format("from the queue: {} took {}#{}", name, entry.evt.repo, entry.evt.issue),
          entry.evt.repo, entry.evt.issue);
  if (auto since = decisions_.waitingSince(entry.evt.repo, entry.evt.issue)) {
    metrics_->queueWait.observe(
        std::max(std::chrono::duration<double>(now_().at - since->at).count(), 0.0));
  }
  decisions_.dequeued(entry.evt.repo, entry.evt.issue);
  postAck(slotCommenter(name), entry.evt.repo, entry.evt.issue, pickedUpComment(name, entry.intent),
          "dispatcher: post queue-drain ack failed");
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string payload = buildStopEvent(repo, issue);
  {
    auto lock = tableLock();
    waitForDrainOf(lock, repo, issue);
    SlotState* slot = findSlot([&](const SlotState& s) {
      return s.status == kBusy && s.assignedRepo == repo && s.assignedIssue == issue;
    });
    if (!slot) {
      lock.unlock();
      logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
      return;
    }
    observeBusyTime(*slot);
    try {
      postToSlot(*slot, payload);
    } catch (const std::exception& e) {
      logf("dispatcher: stop signal to slot {} failed: {}", slot->config.name, e.what());
    }
    slot->status = kFree;
    slot->assignedIssue = 0;
    slot->assignedRepo.clear();
    slot->openedPr = 0;
    slot->deliveryPending = false;
    logf("dispatcher: slot {} marked free after stop", slot->config.name);
    decided("stopped", fmt::format("stopped: {} on {}#{}", slot->config.name, repo, issue), repo,
            issue);
  }
  save();
  startDrain();
}

void Dispatcher::handlePullRequestClosed(const WakeupEvent& evt) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue, evt.status,
       evt.repo);
  stopSlotForIssue(evt.repo, evt.issue);
}

}  // namespace vorna::dispatcher
