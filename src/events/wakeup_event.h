#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorna {

// The event record every /wakeup endpoint accepts, as the dispatcher decodes, queues and
// stores it. Written in field order; members other than Event and Repo are left out when
// empty.
struct wakeupEvent {
  std::string Event;
  std::string Repo;
  int64_t Issue = 0;
  std::string Title;
  std::string User;
  std::string Comment;
  std::string Branch;
  std::string Status;
  std::string MatrixRoomID;
  bool MatrixSource = false;

  bool operator==(const wakeupEvent&) const = default;
};

// Strict decoding: invalid JSON, a body that is not an object (null reads as the empty
// event) or a member of the wrong type throws vorna::Error. Unknown keys are ignored.
wakeupEvent decodeWakeupEvent(std::string_view body);
std::string encodeWakeupEvent(const wakeupEvent& event);

// What the dispatcher knows of the slot it dispatches to.
struct DispatchSlot {
  std::string forgejoToken;
  std::string matrixRoom;  // the slot's default room
};

// The "dispatch" event for one slot (keys in alphabetical order). `slot` is null when the
// target slot is not in the dispatcher's configuration.
std::string buildDispatchEvent(const wakeupEvent& trigger, std::string_view intent,
                               std::string_view dispatcherURL, const DispatchSlot* slot,
                               std::string_view matrixBotToken);

std::string buildStopEvent(std::string_view repo, int64_t issue);

// The broadcast payload from the object posted to /broadcast: "event": "broadcast" added
// when missing, keys in alphabetical order. Throws vorna::Error("invalid JSON") unless the
// body is a JSON object.
std::string buildBroadcastEvent(std::string_view body);

// A chat message seen by the listener's own Matrix loop.
std::string buildChatEvent(std::string_view roomID, std::string_view sender,
                           std::string_view text);

// One stream-json user message (with its final newline) for a running agent session.
std::string formatStreamJSONMessage(std::string_view rawEvent);

}  // namespace vorna
