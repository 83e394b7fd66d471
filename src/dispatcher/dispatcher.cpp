#include "dispatcher/dispatcher.h"

#include <algorithm>
#include <new>

#include "base/error.h"

namespace vorna::dispatcher {

Dispatcher::Dispatcher(std::string repo, std::string selfURL, std::string relayURL,
                       std::string matrixBotToken, const std::vector<SlotConfig>& slots,
                       std::shared_ptr<ForgejoCommenter> commenter, std::string stateFile,
                       DispatcherSeams seams)
    : repo_(std::move(repo)),
      selfUrl_(std::move(selfURL)),
      relayUrl_(std::move(relayURL)),
      matrixBotToken_(std::move(matrixBotToken)),
      commenter_(std::move(commenter)),
      client_(std::move(seams.slotClient)),
      stateFile_(std::move(stateFile)),
      now_(seams.now ? std::move(seams.now) : localNow),
      log_(seams.log ? std::move(seams.log) : [](const std::string&) {}),
      gate_(seams.routingBound),
      metrics_(std::make_shared<DispatcherMetrics>(
          seams.metrics ? std::move(seams.metrics) : std::make_shared<metrics::Registry>())) {
  if (!client_) throw Error("dispatcher: no slot client");
  gate_.setLog(log_);
  for (const SlotConfig& config : slots) {
    SlotState slot;
    slot.config = config;
    slots_[config.name] = std::move(slot);
  }
  publish();  // nobody else sees the table yet
  // Per-slot commenters share the main one's forge and client and differ only in the token,
  // so a slot's acknowledgements appear under its own forge account.
  for (const SlotConfig& config : slots) {
    if (config.token.empty() || !commenter_) continue;
    if (auto commenter = commenter_->forToken(config.token)) {
      slotCommenters_[config.name] = std::move(commenter);
    }
  }
}

Dispatcher::~Dispatcher() { drains_.wait(); }

std::shared_ptr<Dispatcher> NewDispatcher(std::string repo, std::string selfURL,
                                          std::string relayURL, std::string matrixBotToken,
                                          const std::vector<SlotConfig>& slots,
                                          std::shared_ptr<ForgejoCommenter> commenter,
                                          std::string stateFile, DispatcherSeams seams) {
  return std::make_shared<Dispatcher>(std::move(repo), std::move(selfURL), std::move(relayURL),
                                      std::move(matrixBotToken), slots, std::move(commenter),
                                      std::move(stateFile), std::move(seams));
}

void Dispatcher::publish() const {
  std::shared_ptr<const Published> table;
  try {
    table = std::make_shared<const Published>(
        Published{slots_, std::vector<QueuedWork>(queue_.begin(), queue_.end())});
  } catch (const std::bad_alloc&) {
    return;  // the readers keep the previous table; the next release tries again
  }
  std::lock_guard lock(publishedMu_);
  published_ = std::move(table);
}

std::shared_ptr<const Dispatcher::Published> Dispatcher::published() const {
  std::lock_guard lock(publishedMu_);
  return published_;
}

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
  auto lock = tableLock();
  return slots_;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
  auto lock = tableLock();
  return {queue_.begin(), queue_.end()};
}

ForgejoCommenter& Dispatcher::slotCommenter(const std::string& slot) const {
  auto it = slotCommenters_.find(slot);
  return it != slotCommenters_.end() ? *it->second : *commenter_;
}

SlotState* Dispatcher::findSlot(const std::function<bool(const SlotState&)>& match) {
  for (auto& [name, slot] : slots_) {
    if (match(slot)) return &slot;
  }
  return nullptr;
}

bool Dispatcher::available(const SlotState& slot) const {
  return slot.status == kFree && !reserved_.contains(slot.config.name);
}

void Dispatcher::waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo,
                                int64_t issue) {
  reservationEnded_.wait(lock, [&] {
    for (const auto& [slot, inFlight] : reserved_) {
      if (inFlight.work.evt.repo == repo && inFlight.work.evt.issue == issue) return false;
    }
    return true;
  });
}

void Dispatcher::observeBusyTime(const SlotState& slot) {
  if (slot.status != kBusy || slot.assignedAt.isZero()) return;
  const double seconds = std::chrono::duration<double>(now_().at - slot.assignedAt.at).count();
  metrics_->busyTime.observe(std::max(seconds, 0.0));
}

void Dispatcher::markAssigned(SlotState& slot, const std::string& repo, int64_t issue) {
  slot.status = kBusy;
  slot.assignedIssue = issue;
  slot.assignedRepo = repo;
  slot.assignedAt = now_();
}

}  // namespace vorna::dispatcher
