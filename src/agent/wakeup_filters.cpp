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
    // Tested after the piece is stored, so the text behind the last comma still counts: "a,b"
    // stores "a", then "b", then stops.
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

namespace {

// Stops at the first top-level "event" member.
struct KindReader : nlohmann::json_sax<JsonMap> {
  int depth = 0;
  bool atEvent = false;
  std::string kind;

  bool value() {
    atEvent = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (!atEvent) return true;
    kind = text;
    return false;  // found: stop reading
  }
  bool start_object(std::size_t) override {
    atEvent = false;
    return ++depth > 0;
  }
  bool key(string_t& name) override {
    atEvent = depth == 1 && name == "event";
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    atEvent = false;
    // A top-level array is no event.
    return ++depth > 1;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

std::string readEventKind(std::string_view body) {
  KindReader reader;
  JsonMap::sax_parse(body.begin(), body.end(), &reader, nlohmann::json::input_format_t::json,
                     false);
  return reader.kind;
}

EventFields readEventFields(std::string_view body) {
  const JsonMap value = parseJsonLenient(body);
  if (!value.is_object()) return {};
  return {eventText(value, "event"), eventText(value, "workflow"),
          eventText(value, "matrix_room_id")};
}

}  // namespace vorna
