#include "agent/wakeup_filters.h"

#include "base/json.h"
#include "base/text.h"

namespace vorna {
std::set<std::string> parseFilterSet(std::string_view flagValue) {
  std::set<std::string> set;
  while (true) {
    const size_t comma = flagValue.find(',');
    std::string_view piece = trimSpace(flagValue.substr(0, comma));
    if (!piece.empty()) set.emplace(piece);
    if (comma == std::string_view::npos) break;
    flagValue.remove_prefix(comma + 1);
  }
  return set;
}

std::string joinFilterSet(const std::set<std::string>& set) {
  std::string out;
  for (const auto& member : set) {
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

bool EventFilters::passes(std::string_view kind, std::string_view workflow) const {
  const bool kindPasses = kinds.empty() || kinds.contains(std::string(kind));
  const bool workflowPasses =
      workflows.empty() || workflow.empty() || workflows.contains(std::string(workflow));
  return kindPasses && workflowPasses;
}

std::string eventText(const JsonMap& event, const char* key) {
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

EventFields readEventFields(std::string_view body) {
  const JsonMap value = parseJsonLenient(body);
  if (!value.is_object()) return {};
  return {eventText(value, "event"), eventText(value, "workflow"),
          eventText(value, "matrix_room_id")};
}

}  // namespace vorna
