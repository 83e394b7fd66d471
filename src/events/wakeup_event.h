#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

// The event record every /wakeup endpoint accepts, as the dispatcher decodes, queues and
// stores it. Written in field order; members other than Event and Repo are left out when
// empty.
struct WakeupEvent {
  std::string event;
  std::string repo;
  int64_t issue = 0;
  std::string title;
  std::string user;
  std::string comment;
  std::string branch;
  std::string status;
  std::string matrixRoomId;
  bool matrixSource = false;

  bool operator==(const WakeupEvent&) const = default;
};

// Strict decoding: invalid JSON, a body that is not an object (null reads as the empty
// event) or a member of the wrong type throws vorna::Error. Unknown keys are ignored.
WakeupEvent decodeWakeupEvent(std::string_view body);
std::string encodeWakeupEvent(const WakeupEvent& event);

// What the dispatcher knows of the slot it dispatches to.
struct DispatchSlot {
  std::string forgejoToken;
  std::string matrixRoom;  // the slot's default room
};

// The "dispatch" event for one slot (keys in alphabetical order). `slot` is null when the
// target slot is not in the dispatcher's configuration.
std::string buildDispatchEvent(const WakeupEvent& trigger, std::string_view intent,
                               std::string_view dispatcherUrl, const DispatchSlot* slot,
                               std::string_view matrixBotToken);

std::string buildStopEvent(std::string_view repo, int64_t issue);

// The broadcast payload from the object posted to /broadcast: "event": "broadcast" added
// when missing, keys in alphabetical order. Throws vorna::Error("invalid JSON") unless the
// body is a JSON object.
std::string buildBroadcastEvent(std::string_view body);

// A chat message seen by the listener's own Matrix loop.
std::string buildChatEvent(std::string_view roomId, std::string_view sender, std::string_view text);

// Who may have written an event: a holder of the dispatch secret (or, without one, whoever
// the listener trusts), or anyone who reached the listener (an unsigned event taken by a
// listener that has the secret).
enum class EventSource { kTrusted, kAnyone };

// One stream-json user message (with its final newline) for a running agent session. For an
// event from anyone, no text of the event can start a line of its own: line ends in the
// one-line values become blanks and every line of a comment is quoted with "> ", so a comment
// cannot pose as a "[Dispatch]" or any other notice.
std::string formatStreamJSONMessage(std::string_view rawEvent,
                                    EventSource source = EventSource::kTrusted);

}  // namespace vorna
