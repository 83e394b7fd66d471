#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rfc3339.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/model.h"

namespace vorna::dispatcher {

// A slot as /slots shows it (withConfig) or the state file keeps it: "status",
// "assigned_issue" (left out when 0), "assigned_repo" (left out when empty), "assigned_at"
// (always), "opened_pr" (left out when 0). The configuration shows "Name", "URL" and
// "MatrixRoomID", never the token.
enum class WithConfig { kNo, kYes };
JsonRecord slotJson(const SlotState& slot, WithConfig withConfig);
// Appends a member to a JSON object without looking for the key, which must not be there yet
// (keys of a std::map, in its order).
void appendNewMember(JsonRecord& object, const std::string& key, JsonRecord value);

// {"evt": the event record, "intent": ...}.
JsonRecord queuedWorkJson(const QueuedWork& work);

// The JSON of /slots ({"queue_length": n, "slots": {...by name, with configuration...}}) and
// of /queue (the entries, oldest first).
JsonRecord slotsReply(const std::map<std::string, SlotState>& slots, std::size_t queueLength);
JsonRecord queueReply(const std::vector<QueuedWork>& queue);

// What the state file holds. Restored slots carry no configuration.
struct DispatcherState {
  std::map<std::string, SlotState> slots;
  std::vector<QueuedWork> queue;
};

// {"slots": {...by name...}, "queue": [...] or null}, two-space indentation, no final newline.
std::string encodeDispatcherState(const DispatcherState& state);

// Any JSON of that shape: unknown members ignored, missing ones empty. Throws vorna::Error.
DispatcherState decodeDispatcherState(std::string_view text);

// A time kept as RFC 3339 text: a missing or null member is the zero time; any other
// non-text throws vorna::Error.
Timestamp timeMember(const JsonMap& object, const char* key);

// A routing decision as the stores keep it: {"time","kind","reason","repo","issue"}.
JsonRecord decisionRecordJson(const DecisionRecord& decision);
DecisionRecord decisionRecordFrom(const JsonMap& object);  // throws vorna::Error

}  // namespace vorna::dispatcher
