#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "events/wakeup_event.h"

namespace vorna::dispatcher {

// One slot as configured on the command line. The name must be the one the slot's listener
// reports on /healthz; paths such as "/wakeup" are appended to URL as it stands.
struct SlotConfig {
  std::string name;
  std::string url;
  std::string token;         // the slot's own forge token, or empty
  std::string matrixRoomId;  // the slot's bound / default reply room, or empty

  bool operator==(const SlotConfig&) const = default;
};

inline constexpr std::string_view kFree = "free";
inline constexpr std::string_view kBusy = "busy";

// The run-time record of one slot. Status is exactly "free" or "busy".
struct SlotState {
  SlotConfig config;
  std::string status{kFree};
  int64_t assignedIssue = 0;  // 0: none, or room-bound chat work
  std::string assignedRepo;   // empty: none, or chat work
  Timestamp assignedAt;       // the zero time: never, or released through /slot/free
  int64_t openedPr = 0;       // the pull request this slot last reported opening
  // When it was reported: the assignedAt of the work the slot had then (the zero time when
  // the slot was free or the report came before a restart). Not kept in the state file.
  Timestamp openedPrDuring;
  // Why the slot's last identity check or delivery failed, in plain words; empty once one
  // succeeds again. Plain state: any check of the slot may set or clear it.
  std::string lastFailure;
  // Saved with an assignment before the slot is asked to start, cleared once it took the
  // work: a restart that finds it set knows the delivery may have been cut short.
  bool deliveryPending = false;
  // The last check of its listener (a background probe of /healthz, or routing's identity
  // check or delivery): when it was made, and whether the slot answered as itself. Not kept in
  // the state file; the zero time: never checked.
  Timestamp checkedAt;
  bool answered = false;
  // Who asked for the current work (the event's user), for the limit per requester; empty
  // when free or unknown (work restored at start: the state file does not keep it).
  std::string requester;
};

// Where a trigger (a /claude comment, a chat request) came from.
enum class TriggerSource {
  kRelay,      // an event POSTed to /wakeup (the webhook relay, or any other sender)
  kReconcile,  // found on the forge by reconciliation
  kChat,       // a chat message: the dispatcher's own sync loop, or a matrix_message event
};
// "relay", "reconcile", "chat".
std::string_view triggerSourceName(TriggerSource source);
// The name's source; nullopt for any other text.
std::optional<TriggerSource> triggerSourceNamed(std::string_view name);

// One waiting request.
struct QueuedWork {
  WakeupEvent evt;
  std::string intent;

  bool operator==(const QueuedWork&) const = default;
};

// Admission stops at this many entries; the queue-full messages name the same number.
inline constexpr std::size_t kQueueLimit = 20;

// With the --probe-slots option, a slot whose last check failed less than this long ago is passed
// over by routing and by the queue drain.
inline constexpr std::chrono::seconds kRecentFailure{10};

// The intent of a command that carries no text.
inline constexpr std::string_view kNoInstructions = "(no specific instructions)";

// The intent of work put back in the queue at start because its slot no longer answered.
inline constexpr std::string_view kResumedWork =
    "(resumed after a dispatcher restart: the slot that had this work stopped answering; the "
    "original instructions were not kept, see the issue)";

}  // namespace vorna::dispatcher
