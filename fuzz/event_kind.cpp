// The event kind read without building the document (every /wakeup body while a dispatch
// secret is set): it must accept exactly what the JSON decoder accepts and find the same kind
// and the same repeated member names.
#include "events/event_kind.h"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<vorna::EventKind> fast = vorna::eventKind(body);
  std::vector<std::set<std::string>> keys;
  bool repeated = false;
  const vorna::JsonMap::parser_callback_t track =
      [&](int depth, vorna::JsonMap::parse_event_t event, vorna::JsonMap& parsed) {
        if (event == vorna::JsonMap::parse_event_t::object_start) {
          keys.emplace_back();
        } else if (event == vorna::JsonMap::parse_event_t::object_end) {
          keys.pop_back();
        } else if (event == vorna::JsonMap::parse_event_t::key && depth == 1 && !keys.empty()) {
          repeated |= !keys.back().insert(parsed.get<std::string>()).second;
        }
        return true;
      };
  const vorna::JsonMap full = vorna::JsonMap::parse(body, track, false);
  if (fast.has_value() != full.is_object()) std::abort();
  if (fast) {
    auto it = full.find("event");
    const bool named = it != full.end() && it->is_string();
    if (fast->named != named || fast->kind != (named ? it->get<std::string>() : "")) std::abort();
    if (fast->distinctKeys == repeated) std::abort();
  }
  return 0;
}
