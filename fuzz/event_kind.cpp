// The event kind read without building the document (every /wakeup body while a dispatch
// secret is set): it must accept exactly what the JSON decoder accepts and find the same kind.
#include "events/event_kind.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> fast = vorna::eventKind(body);
  const vorna::JsonMap full = vorna::JsonMap::parse(body, nullptr, false);
  if (fast.has_value() != full.is_object()) std::abort();
  if (fast) {
    auto it = full.find("event");
    const std::string expected =
        it != full.end() && it->is_string() ? it->get<std::string>() : std::string();
    if (*fast != expected) std::abort();
  }
  return 0;
}
