#include "dispatcher/slot_failure.h"

#include <fmt/format.h>

namespace vorna::dispatcher {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string identityFailureReason(std::string_view error) {
  if (startsWith(error, "healthz returned 404")) {
    return fmt::format(
        "answered HTTP 404 on /healthz ({}): its --slot URL must be the listener's base URL, "
        "without /wakeup",
        error);
  }
  if (startsWith(error, "healthz returned ")) {
    return fmt::format("answered HTTP {} on /healthz", error.substr(17));
  }
  if (startsWith(error, "identity mismatch: ")) {
    return fmt::format("reported another name ({})", error);
  }
  return fmt::format("not answering ({})", error);
}

std::string deliveryFailureReason(std::string_view error) {
  if (startsWith(error, "slot returned HTTP 401")) {
    return fmt::format(
        "refused the signature ({}): the dispatcher and the listener must share one dispatch "
        "secret",
        error);
  }
  if (startsWith(error, "slot returned HTTP ")) {
    return fmt::format("refused the delivery ({})", error);
  }
  return fmt::format("not answering ({})", error);
}

}  // namespace vorna::dispatcher
