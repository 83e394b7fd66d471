// JSON compaction (of events and session-log records), the session-log formatting and the
// /pending answers built on it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/thoughts.h"
#include "agent/wakeup_pending.h"
#include "base/error.h"
#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string compact = vorna::compactJson(text);
    // Compact text is its own compaction.
    if (vorna::compactJson(compact) != compact) std::abort();
  } catch (const vorna::Error&) {
  }
  // Both answers of /pending are valid JSON, and the remote one holds no token member at the
  // top of an event.
  for (const auto reader : {vorna::PendingReader::kLocal, vorna::PendingReader::kRemote}) {
    const std::string answer = vorna::pendingAnswer({std::string(text)}, reader);
    try {
      (void)vorna::compactJson(answer);
    } catch (const vorna::Error&) {
      std::abort();
    }
    if (reader == vorna::PendingReader::kRemote) {
      const vorna::JsonMap events = vorna::JsonMap::parse(answer, nullptr, false);
      if (events.is_array() && !events.empty() && events[0].is_object()) {
        for (const auto& [name, value] : events[0].items()) {
          if (vorna::isTokenMember(name)) std::abort();
        }
      }
    }
  }
  (void)vorna::formatThoughtEvent(text);
  (void)vorna::stripANSI(text);
  return 0;
}
