// The log store's query_range answer, through the client the logs command uses.
#include <chrono>
#include <cstdint>

#include "answer_support.h"
#include "base/error.h"
#include "cluster/logs_loki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  fuzz::ScriptedAnswer store(fuzz::bytes(data, size));
  const cluster::LokiClient loki(store, "http://127.0.0.1:3100");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  try {
    (void)loki.lokiQueryRange("{namespace=\"a\"}", now - std::chrono::minutes(15), now, 100);
  } catch (const Error&) {
  }
  return 0;
}
