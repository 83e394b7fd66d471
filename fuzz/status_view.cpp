// The dispatcher's /status.json as dispatcher status reads it, the table it prints, and the
// view written again.
#include "dispatcher/status_view.h"

#include <cstdint>
#include <sstream>

#include "answer_support.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  try {
    const dispatcher::StatusView view = dispatcher::decodeStatusView(fuzz::bytes(data, size));
    std::ostringstream out;
    dispatcher::renderStatusTable(view, out);
    (void)dispatcher::encodeStatusView(view);
  } catch (const Error&) {
  }
  return 0;
}
