#include "dispatcher/state_json.h"

#include "base/error.h"
#include "base/rfc3339.h"
#include "events/wakeup_event.h"

namespace vorna::dispatcher {
namespace {

slotState decodeSlot(const JsonMap& value) {
  slotState slot;
  if (value.is_null()) return slot;
  slot.Status = jsonStringField(value, "status");
  slot.AssignedIssue = jsonIntField(value, "assigned_issue");
  slot.AssignedRepo = jsonStringField(value, "assigned_repo");
  if (auto it = value.find("assigned_at"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("assigned_at: expected an RFC 3339 text");
    slot.AssignedAt = parseRfc3339(it->get<std::string>());
  }
  slot.OpenedPR = jsonIntField(value, "opened_pr");
  return slot;
}

queuedWork decodeQueuedWork(const JsonMap& value) {
  queuedWork work;
  if (value.is_null()) return work;
  if (!value.is_object()) throw Error("queue entry: expected an object");
  if (auto it = value.find("evt"); it != value.end()) work.Evt = decodeWakeupEvent(it->dump());
  work.Intent = jsonStringField(value, "intent");
  return work;
}

}  // namespace

JsonRecord slotJson(const slotState& slot, WithConfig withConfig) {
  JsonRecord out = JsonRecord::object();
  if (withConfig == WithConfig::kYes) {
    out["Config"] = {{"Name", slot.Config.Name},
                     {"URL", slot.Config.URL},
                     {"MatrixRoomID", slot.Config.MatrixRoomID}};
  }
  out["status"] = slot.Status;
  if (slot.AssignedIssue != 0) out["assigned_issue"] = slot.AssignedIssue;
  if (!slot.AssignedRepo.empty()) out["assigned_repo"] = slot.AssignedRepo;
  out["assigned_at"] = formatRfc3339(slot.AssignedAt);
  if (slot.OpenedPR != 0) out["opened_pr"] = slot.OpenedPR;
  return out;
}

JsonRecord queuedWorkJson(const queuedWork& work) {
  JsonRecord out = JsonRecord::object();
  out["evt"] = JsonRecord::parse(encodeWakeupEvent(work.Evt));
  out["intent"] = work.Intent;
  return out;
}

std::string encodeDispatcherState(const dispatcherState& state) {
  JsonRecord slots = JsonRecord::object();
  for (const auto& [name, slot] : state.slots) slots[name] = slotJson(slot, WithConfig::kNo);
  JsonRecord queue = nullptr;
  for (const queuedWork& work : state.queue) queue.push_back(queuedWorkJson(work));
  JsonRecord out = JsonRecord::object();
  out["slots"] = std::move(slots);
  out["queue"] = std::move(queue);
  return toJson(out, 2);
}

dispatcherState decodeDispatcherState(std::string_view text) {
  JsonMap root = parseJson(text);
  dispatcherState state;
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
