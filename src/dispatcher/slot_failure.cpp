/*
 * Turns the error of a failed identity check or delivery into a reason for an operator. Both
 * functions shorten the text first and then match its opening words, so they depend on the exact
 * wording those errors start with; text that matches nothing is reported as a slot not answering.
 */
#include "dispatcher/slot_failure.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vorna::dispatcher {
namespace {

// The reasons are kept (per slot and in the decision log) and shown: a listener's reply text
// in them is cut, whatever its size.
constexpr size_t kShownChars = 300;

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The ellipsis is added only when something was cut; a text of up to 300 characters comes back
// unchanged.
std::string shown(std::string_view error) {
  const std::string_view cut = truncateChars(error, kShownChars);
  return cut.size() == error.size() ? std::string(error) : std::string(cut) + "…";
}

}  // namespace

std::string identityFailureReason(std::string_view whole) {
  const std::string error = shown(whole);
  // Must precede the general "healthz returned " case, which would match a 404 too and lose the
  // hint about the URL.
  if (startsWith(error, "healthz returned 404")) {
    return fmt::format(
        "answered HTTP 404 on /healthz ({}): its --slot URL must be the listener's base URL, "
        "without /wakeup",
        error);
  }
  if (startsWith(error, "healthz returned ")) {
    // 17 is the length of "healthz returned ", so "healthz returned 503" leaves "503".
    return fmt::format("answered HTTP {} on /healthz", std::string_view(error).substr(17));
  }
  if (startsWith(error, "identity mismatch: ")) {
    return fmt::format("reported another name ({})", error);
  }
  return fmt::format("not answering ({})", error);
}

std::string deliveryFailureReason(std::string_view whole) {
  const std::string error = shown(whole);
  // Tested before the general HTTP case for the same reason: a 401 points at the secret.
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
