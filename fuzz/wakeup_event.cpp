// The wakeup event decoder (bodies POSTed to /wakeup by anyone who can reach it) and the
// events built from such input.
#include "events/wakeup_event.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    const vorna::WakeupEvent event = vorna::decodeWakeupEvent(body);
    // What is written reads back the same.
    if (vorna::decodeWakeupEvent(vorna::encodeWakeupEvent(event)) != event) std::abort();
    (void)vorna::buildDispatchEvent(event, event.comment, "http://127.0.0.1:18081", nullptr, "");
  } catch (const vorna::Error&) {
  }
  try {
    (void)vorna::buildBroadcastEvent(body);
  } catch (const vorna::Error&) {
  }
  (void)vorna::formatStreamJSONMessage(body);
  return 0;
}
