// JSON compaction (of events and session-log records) and the session-log formatting built on
// it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/thoughts.h"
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
  (void)vorna::formatThoughtEvent(text);
  (void)vorna::stripANSI(text);
  return 0;
}
