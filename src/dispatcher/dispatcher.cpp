#include "dispatcher/dispatcher.h"

#include "base/error.h"
#include "net/dispatch_signature.h"

namespace vorna::dispatcher {

Dispatcher::Dispatcher(DispatcherConfig made)
    : repo_(std::move(made.repo)),
      selfUrl_(std::move(made.selfUrl)),
      relayUrl_(std::move(made.relayUrl)),
      matrixBotToken_(std::move(made.matrixBotToken)),
      commenter_(std::move(made.commenter)),
      client_(std::move(made.seams.slotClient)),
      stateFile_(std::move(made.stateFile)),
      roomBoundMatrix_(made.roomBoundMatrix),
      writeAccess_(std::move(made.writeAccess)),
      dispatchSecret_(std::move(made.dispatchSecret)),
      incoming_(dispatchSecret_.empty()
                    ? nullptr
                    : std::make_unique<net::SignatureCheck>(
                          dispatchSecret_, std::string(net::kDispatcherRecipient))),
      now_(made.seams.now ? std::move(made.seams.now) : localNow),
      log_(made.seams.log ? std::move(made.seams.log) : [](const std::string&) {}),
      statusPage_(std::move(made.statusPage)) {
  if (!client_) throw Error("dispatcher: no slot client");
  const std::vector<SlotConfig>& slots = made.slots;
  for (const SlotConfig& config : slots) {
    SlotState slot;
    slot.config = config;
    slots_[config.name] = std::move(slot);
  }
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

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
  std::lock_guard lock(mu_);
  return slots_;
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu_);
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

void Dispatcher::markAssigned(SlotState& slot, const std::string& repo, int64_t issue) {
  slot.status = kBusy;
  slot.assignedIssue = issue;
  slot.assignedRepo = repo;
  slot.assignedAt = now_();
}

}  // namespace vorna::dispatcher
