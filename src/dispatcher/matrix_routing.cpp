// Chat requests: the sync loop's "!claude" callback and the two routing modes.
#include <optional>

#include "base/quote.h"
#include "base/text.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher_impl.h"
#include "forge/command_support.h"

namespace vorna::dispatcher {

// Text that parseBangClaude does not accept is ignored without a log line or a trigger. A bare
// "!claude" does count: its intent is empty, and handleMatrixMessage fills in the default.
void DispatcherImpl::onMatrixMessage(const std::string& roomId, const std::string& sender,
                                     const std::string& body) {
  std::optional<std::string> intent = parseBangClaude(body);
  if (!intent) return;
  WakeupEvent evt;
  evt.event = "matrix_message";
  evt.title = "Matrix message from " + sender;
  evt.user = sender;
  evt.comment = *intent;
  evt.matrixRoomId = roomId;
  evt.matrixSource = true;
  takeTrigger(evt, TriggerSource::kChat, std::nullopt);
}

// Also gets chat events posted to /wakeup, which did not pass through parseBangClaude; hence the
// trimming and the default intent here. Without room binding, chat takes the same route as an
// issue; with it, a message from an unbound room is dropped.
void DispatcherImpl::handleMatrixMessage(const WakeupEvent& evt) {
  std::string intent(trimSpace(evt.comment));
  if (intent.empty()) intent = kNoInstructions;
  logf("dispatcher: matrix_message room={} user={} intent={}", evt.matrixRoomId, evt.user,
       quote(intent));
  if (!roomBoundMatrix_) {
    dispatchIssue(intent, evt);
  } else if (isRoomBound(evt.matrixRoomId)) {
    dispatchMatrixBound(intent, evt);
  } else {
    countTrigger(evt, "dropped");
    logf("dispatcher: matrix_message from unbound room {} — dropping (bound mode)",
         evt.matrixRoomId);
  }
}

bool DispatcherImpl::isRoomBound(const std::string& roomId) const {
  // Slots without a room hold an empty id, so an empty roomId would otherwise match one of them.
  if (roomId.empty()) return false;
  auto lock = tableLock();
  for (const auto& [name, slot] : core_.slots()) {
    if (slot.config.matrixRoomId == roomId) return true;
  }
  return false;
}

// Sends a message to the one slot bound to its room: a follow-up if the slot is busy, new work if
// it is free. Nothing is queued, so a message that cannot be delivered now is dropped and counted
// as such.
void DispatcherImpl::dispatchMatrixBound(const std::string& intent, const WakeupEvent& evt) {
  const std::string& room = evt.matrixRoomId;
  auto lock = tableLock();
  SlotState* slot = core_.findSlot([&](const SlotState& s) {
    return !s.config.matrixRoomId.empty() && s.config.matrixRoomId == room;
  });
  // isRoomBound gave up the table lock before this method took it again, so its answer is not
  // relied on and a missing slot is handled here.
  if (!slot) {
    lock.unlock();
    countTrigger(evt, "dropped");
    logf("dispatcher: matrix_message room={} bound to no slot — dropped (room-bound routing)",
         room);
    return;
  }
  // A copy, because the name is still used in log lines after the lock is released.
  const std::string name = slot->config.name;
  // A drain delivering to this slot settles first, so the slot is either busy or free here.
  reservationEnded_.wait(lock, [&] { return !core_.reserved(name); });
  const std::string payload = dispatchMsg(intent, name, evt);
  if (slot->status == kBusy) {
    try {
      // Sent with the table lock held, so the busy status just checked still stands. The slot's
      // assignment is not touched, which is why no save follows.
      slotClient_.deliver(slot->config, payload);
      lock.unlock();
      countTrigger(evt, "followup");
      noteTriggerSlot(name);
      logf("dispatcher: delivered matrix follow-up room={} to busy slot={}", room, name);
    } catch (const std::exception& e) {
      // The failure ends here: the message is lost, and the slot stays busy with the work it had.
      lock.unlock();
      countTrigger(evt, "dropped");
      logf("dispatcher: matrix follow-up to busy slot {} failed: {}", name, e.what());
    }
    return;
  }
  // Tested after the busy case on purpose of order: follow-ups still reach a busy slot while
  // routing is paused, and only new work is refused.
  if (core_.paused()) {
    // No new work while paused, and room-bound routing has no queue to hold it.
    lock.unlock();
    countTrigger(evt, "dropped");
    logf("dispatcher: matrix_message room={} for free slot={} dropped: routing is paused", room,
         name);
    decided("refused", fmt::format("refused: chat room {}: routing is paused", room));
    return;
  }
  // Chat work belongs to no issue, so the slot is marked with an empty repository and issue 0. The
  // first argument opens the log line when the identity check fails.
  if (!assignAndDeliver("matrix dispatch: slot", *slot, payload,
                        [&](SlotState& s) { RoutingCore::markAssigned(s, "", 0, now_()); })) {
    lock.unlock();
    countTrigger(evt, "dropped");
    return;
  }
  lock.unlock();
  save();  // that the slot took the work
  countTrigger(evt, "assigned");
  noteTriggerSlot(name);
  logf("dispatcher: matrix dispatch room={} assigned to slot={}", room, name);
  decided("assigned", fmt::format("chat: room {} to {}", room, name));
}

}  // namespace vorna::dispatcher
