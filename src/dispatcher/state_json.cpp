/*
 * Converts the dispatcher's state to JSON text and back, and builds the JSON for replies and
 * decision records. Encoding writes the slots straight into the text and passes the queue through
 * JSON values; decoding parses the whole text first, then converts slots and queue entries one by
 * one. The slot members are spelled out in slotJson, encodeDispatcherState and decodeSlot, so a
 * change to one has to be carried to the others. Zero numbers and empty repository names of a slot
 * are left out on writing and read back as the same values.
 */
#include "dispatcher/state_json.h"

#include "base/error.h"
#include "base/rfc3339.h"
#include "events/wakeup_event.h"

namespace vorna::dispatcher {
namespace {

SlotState decodeSlot(const JsonMap& value) {
  SlotState slot;
  // A null slot keeps the defaults, status "free" among them; an empty object would get an empty
  // status from the line below.
  if (value.is_null()) return slot;
  slot.status = jsonStringField(value, "status");
  slot.assignedIssue = jsonIntField(value, "assigned_issue");
  slot.assignedRepo = jsonStringField(value, "assigned_repo");
  // A missing or null time stays the zero time. Text that is present goes to the parser as it is,
  // even when empty, unlike in timeMember.
  if (auto it = value.find("assigned_at"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("assigned_at: expected an RFC 3339 text");
    slot.assignedAt = parseRfc3339(it->get<std::string>());
  }
  slot.openedPr = jsonIntField(value, "opened_pr");
  // A value that is not a boolean is ignored here, while a wrong type in the members above is an
  // error.
  if (auto it = value.find("delivery_pending"); it != value.end() && it->is_boolean()) {
    slot.deliveryPending = it->get<bool>();
  }
  return slot;
}

QueuedWork decodeQueuedWork(const JsonMap& value) {
  QueuedWork work;
  if (value.is_null()) return work;
  if (!value.is_object()) throw Error("queue entry: expected an object");
  // The event decoder takes text, so the parsed value is printed again for it; type errors inside
  // the event come from there.
  if (auto it = value.find("evt"); it != value.end()) work.evt = decodeWakeupEvent(it->dump());
  work.intent = jsonStringField(value, "intent");
  return work;
}

}  // namespace

// The key must not be in the object yet: nothing checks for it, and a repeated key would be
// written twice.
void appendNewMember(JsonRecord& object, const std::string& key, JsonRecord value) {
  // Straight onto the ordered map: its operator[] looks for the key first, which makes a
  // table of many slots quadratic to write.
  object.get_ref<JsonRecord::object_t&>().emplace_back(key, std::move(value));
}

// Does not include deliveryPending, so slotsReply does not show it; encodeDispatcherState writes
// that member itself.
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
  // Written even when zero, as 0001-01-01T00:00:00Z, so a free slot has this member too.
  out["assigned_at"] = formatRfc3339(slot.assignedAt);
  if (slot.openedPr != 0) out["opened_pr"] = slot.openedPr;
  return out;
}

JsonRecord queuedWorkJson(const QueuedWork& work) {
  JsonRecord out = JsonRecord::object();
  // Going through the event's own encoder keeps its member names and its rules for omission in one
  // place.
  out["evt"] = JsonRecord::parse(encodeWakeupEvent(work.evt));
  out["intent"] = work.intent;
  return out;
}

JsonRecord slotsReply(const std::map<std::string, SlotState>& slots, std::size_t queueLength) {
  JsonRecord bySlot = JsonRecord::object();
  for (const auto& [name, slot] : slots) {
    // The names come from a map and are therefore unique, as appendNewMember requires.
    appendNewMember(bySlot, name, slotJson(slot, WithConfig::kYes));
  }
  JsonRecord out = JsonRecord::object();
  out["queue_length"] = queueLength;
  out["slots"] = std::move(bySlot);
  return out;
}

JsonRecord queueReply(const std::vector<QueuedWork>& queue) {
  // Starts as an array, so an empty queue is answered as [], whereas the state file holds null.
  JsonRecord out = JsonRecord::array();
  for (const QueuedWork& work : queue) out.push_back(queuedWorkJson(work));
  return out;
}

std::string encodeDispatcherState(const DispatcherState& state) {
  // The slots written member by member, as toJson(..., 2) writes the same record (every save
  // encodes the whole table, before a delivery: building JSON values for a large fleet cost
  // ten times more than writing them); the queue, short, through JSON values.
  std::string out = "{\n  \"slots\": ";
  if (state.slots.empty()) out += "{}";
  bool first = true;
  for (const auto& [name, slot] : state.slots) {
    // The first slot opens the object and later ones put a comma before themselves, so no comma
    // trails. An empty table was already written as {} above and skips both this and the closing
    // brace below.
    out += first ? "{\n    " : ",\n    ";
    first = false;
    appendJsonString(out, name);
    out += ": {\n      \"status\": ";
    appendJsonString(out, slot.status);
    if (slot.assignedIssue != 0)
      out += ",\n      \"assigned_issue\": " + std::to_string(slot.assignedIssue);
    if (!slot.assignedRepo.empty()) {
      out += ",\n      \"assigned_repo\": ";
      appendJsonString(out, slot.assignedRepo);
    }
    out += ",\n      \"assigned_at\": ";
    appendJsonString(out, formatRfc3339(slot.assignedAt));
    if (slot.openedPr != 0) out += ",\n      \"opened_pr\": " + std::to_string(slot.openedPr);
    if (slot.deliveryPending) out += ",\n      \"delivery_pending\": true";
    out += "\n    }";
  }
  if (!state.slots.empty()) out += "\n  }";
  out += ",\n  \"queue\": ";
  JsonRecord queue = nullptr;
  for (const QueuedWork& work : state.queue) queue.push_back(queuedWorkJson(work));
  // One level deeper; JSON text holds no raw line feed inside a string.
  for (const char c : toJson(queue, 2)) {
    out += c;
    if (c == '\n') out += "  ";
  }
  out += "\n}";
  return out;
}

// Throws on the first member of the wrong type, so the caller gets either a complete state or
// none. A null root or missing members give an empty state.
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

// Missing, null and empty text mean the zero time; another type throws with the key in the
// message.
Timestamp timeMember(const JsonMap& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw Error(std::string(key) + ": expected an RFC 3339 text");
  const std::string& text = it->get_ref<const std::string&>();
  return text.empty() ? Timestamp{} : parseRfc3339(text);
}

// Writes the five members even when empty or zero, unlike slotJson, so the records have one shape.
JsonRecord decisionRecordJson(const DecisionRecord& decision) {
  JsonRecord out = JsonRecord::object();
  out["time"] = formatRfc3339(decision.time);
  out["kind"] = decision.kind;
  out["reason"] = decision.reason;
  out["repo"] = decision.repo;
  out["issue"] = decision.issue;
  return out;
}

DecisionRecord decisionRecordFrom(const JsonMap& object) {
  // The values are matched by position, so their order must follow the one DecisionRecord expects:
  // kind, reason and repo are texts, and swapping them would still compile.
  return {timeMember(object, "time"), jsonStringField(object, "kind"),
          jsonStringField(object, "reason"), jsonStringField(object, "repo"),
          jsonIntField(object, "issue")};
}

}  // namespace vorna::dispatcher
