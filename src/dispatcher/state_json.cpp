#include "dispatcher/state_json.h"

#include "base/error.h"
#include "base/rfc3339.h"
#include "events/wakeup_event.h"

namespace vorna::dispatcher {
namespace {

SlotState decodeSlot(const JsonMap& value) {
  SlotState slot;
  if (value.is_null()) return slot;
  slot.status = jsonStringField(value, "status");
  slot.assignedIssue = jsonIntField(value, "assigned_issue");
  slot.assignedRepo = jsonStringField(value, "assigned_repo");
  if (auto it = value.find("assigned_at"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("assigned_at: expected an RFC 3339 text");
    slot.assignedAt = parseRfc3339(it->get<std::string>());
  }
  slot.openedPr = jsonIntField(value, "opened_pr");
  if (auto it = value.find("delivery_pending"); it != value.end() && it->is_boolean()) {
    slot.deliveryPending = it->get<bool>();
  }
  return slot;
}

QueuedWork decodeQueuedWork(const JsonMap& value) {
  QueuedWork work;
  if (value.is_null()) return work;
  if (!value.is_object()) throw Error("queue entry: expected an object");
  if (auto it = value.find("evt"); it != value.end()) work.evt = decodeWakeupEvent(it->dump());
  work.intent = jsonStringField(value, "intent");
  return work;
}

}  // namespace

JsonRecord slotJson(const SlotState& slot, WithConfig withConfig) {
  JsonRecord out = JsonRecord::object();
  if (withConfig == WithConfig::kYes) {
    out["Config"] = {{"Name", slot.config.name},
                     {"URL", slot.config.url},
                     {"MatrixRoomID", slot.config.matrixRoomId}};
  }
  out["status"] = slot.status;
  if (slot.assignedIssue != 0) out["assigned_issue"] = slot.assignedIssue;
  if (!slot.assignedRepo.empty()) out["assigned_repo"] = slot.assignedRepo;
  out["assigned_at"] = formatRfc3339(slot.assignedAt);
  if (slot.openedPr != 0) out["opened_pr"] = slot.openedPr;
  return out;
}

JsonRecord queuedWorkJson(const QueuedWork& work) {
  JsonRecord out = JsonRecord::object();
  out["evt"] = JsonRecord::parse(encodeWakeupEvent(work.evt));
  out["intent"] = work.intent;
  return out;
}

JsonRecord slotsReply(const std::map<std::string, SlotState>& slots, std::size_t queueLength) {
  JsonRecord bySlot = JsonRecord::object();
  for (const auto& [name, slot] : slots) bySlot[name] = slotJson(slot, WithConfig::kYes);
  JsonRecord out = JsonRecord::object();
  out["queue_length"] = queueLength;
  out["slots"] = std::move(bySlot);
  return out;
}

JsonRecord queueReply(const std::vector<QueuedWork>& queue) {
  JsonRecord out = JsonRecord::array();
  for (const QueuedWork& work : queue) out.push_back(queuedWorkJson(work));
  return out;
}

std::string encodeDispatcherState(const DispatcherState& state) {
  JsonRecord slots = JsonRecord::object();
  for (const auto& [name, slot] : state.slots) {
    slots[name] = slotJson(slot, WithConfig::kNo);
    if (slot.deliveryPending) slots[name]["delivery_pending"] = true;
  }
  JsonRecord queue = nullptr;
  for (const QueuedWork& work : state.queue) queue.push_back(queuedWorkJson(work));
  JsonRecord out = JsonRecord::object();
  out["slots"] = std::move(slots);
  out["queue"] = std::move(queue);
  return toJson(out, 2);
}

DispatcherState decodeDispatcherState(std::string_view text) {
  JsonMap root = parseJson(text);
  DispatcherState state;
  if (root.is_null()) return state;
  if (!root.is_object()) throw Error("state: expected a JSON object");
  if (auto it = root.find("slots"); it != root.end() && !it->is_null()) {
    if (!it->is_object()) throw Error("slots: expected an object");
    for (const auto& [name, value] : it->items()) state.slots[name] = decodeSlot(value);
  }
  if (auto it = root.find("queue"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) throw Error("queue: expected an array");
    for (const auto& value : *it) state.queue.push_back(decodeQueuedWork(value));
  }
  return state;
}

}  // namespace vorna::dispatcher
