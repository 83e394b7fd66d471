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
      core_(made.slots),
      statusPage_(std::move(made.statusPage)) {
  if (!client_) throw Error("dispatcher: no slot client");
  const std::vector<SlotConfig>& slots = made.slots;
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
  return core_.slots();
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const {
  std::lock_guard lock(mu_);
  return {core_.queue().begin(), core_.queue().end()};
}

ForgejoCommenter& Dispatcher::slotCommenter(const std::string& slot) const {
  auto it = slotCommenters_.find(slot);
  return it != slotCommenters_.end() ? *it->second : *commenter_;
}

void Dispatcher::waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo,
                                int64_t issue) {
  reservationEnded_.wait(lock, [&] { return !core_.drainingWork(repo, issue); });
}

}  // namespace vorna::dispatcher
