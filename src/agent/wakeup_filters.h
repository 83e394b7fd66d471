#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vorna {

// The pieces of a comma-separated flag value, trimmed, without empty ones. An empty set
// switches its filter off.
std::set<std::string> parseFilterSet(std::string_view flagValue);

// The members in byte order joined with "," (for the start-up lines).
std::string joinFilterSet(const std::set<std::string>& set);

// Which events produce WAKEUP lines and reach the dispatch router.
struct EventFilters {
  std::set<std::string> kinds;      // from --events
  std::set<std::string> workflows;  // from --workflows; touches only events with a workflow

  bool passes(std::string_view kind, std::string_view workflow) const;
};

// The members of an event body the listener looks at. A body that is not a JSON object, or
// a member of another type, gives empty values.
struct EventFields {
  std::string kind;          // "event"
  std::string workflow;      // "workflow"
  std::string matrixRoomId;  // "matrix_room_id"
};

EventFields readEventFields(std::string_view body);
// Only the kind: the first string member "event" of the top-level object, read without
// building the document ("" when there is none).
std::string readEventKind(std::string_view body);

// One text member of an event, read leniently: absent, or of another type, is empty.
std::string eventText(const JsonMap& event, const char* key);

}  // namespace vorna
