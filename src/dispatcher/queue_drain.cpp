// Work leaving slots: the queue drain, stops, and closed pull requests.
#include "base/error.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/dispatcher.h"

namespace vorna::dispatcher {

void Dispatcher::startDrain() {
  drains_.start([this] { tryDrainQueue(); });
}

void Dispatcher::waitForDrains() { drains_.wait(); }

void Dispatcher::tryDrainQueue() {
  queuedWork entry;
  slotState chosen;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return;
    slotState* slot = findSlot([&](const slotState& s) { return available(s); });
    if (!slot) return;
    entry = std::move(queue_.front());
    queue_.pop_front();
    // The slot still reads "free" while the drain checks and delivers without the lock;
    // the reservation keeps every other decision off it until the drain has settled.
    reserved_[slot->Config.Name] = {entry.Evt.Repo, entry.Evt.Issue};
    chosen = *slot;
  }
  const std::string& name = chosen.Config.Name;
  const bool delivered =
      deliverNewWork("queue drain: slot", chosen, dispatchMsg(entry.Intent, name, entry.Evt));
  {
    std::lock_guard lock(mu_);
    reserved_.erase(name);
    if (delivered) {
      markAssigned(slots_.at(name), entry.Evt.Repo, entry.Evt.Issue);
    } else {
      queue_.push_front(entry);
    }
    reservationEnded_.notify_all();
  }
  if (!delivered) return;
  save();
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", entry.Evt.Issue,
       entry.Evt.Repo, name);
  postAck(slotCommenter(name), entry.Evt.Repo, entry.Evt.Issue, pickedUpComment(name, entry.Intent),
          "dispatcher: post queue-drain ack failed");
}

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue) {
  const std::string payload = buildStopEvent(repo, issue);
  {
    std::unique_lock lock(mu_);
    waitForDrainOf(lock, repo, issue);
    slotState* slot = findSlot([&](const slotState& s) {
      return s.Status == kBusy && s.AssignedRepo == repo && s.AssignedIssue == issue;
    });
    if (!slot) {
      lock.unlock();
      logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
      return;
    }
    try {
      postToSlot(*slot, payload);
    } catch (const std::exception& e) {
      logf("dispatcher: stop signal to slot {} failed: {}", slot->Config.Name, e.what());
    }
    slot->Status = kFree;
    slot->AssignedIssue = 0;
    slot->AssignedRepo.clear();
    slot->OpenedPR = 0;
    logf("dispatcher: slot {} marked free after stop", slot->Config.Name);
  }
  save();
  startDrain();
}

void Dispatcher::handlePullRequestClosed(const wakeupEvent& evt) {
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.Issue, evt.Status,
       evt.Repo);
  stopSlotForIssue(evt.Repo, evt.Issue);
}

}  // namespace vorna::dispatcher
