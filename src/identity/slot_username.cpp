#include "identity/slot_username.h"

#include <re2/re2.h>

#include "cli/package_values.h"

namespace vorna {

std::optional<std::string> slotNumber(std::string_view slotName) {
  std::string digits;
  if (!re2::RE2::PartialMatch(re2::StringPiece(slotName.data(), slotName.size()),
                              cli::packageValues().slotNumberPattern, &digits)) {
    return std::nullopt;
  }
  return digits;
}

std::string slotUsername(std::string_view agent, std::string_view operatorName,
                         std::string_view slotName) {
  if (operatorName.empty()) return std::string(slotName) + "-bot";
  const std::optional<std::string> number = slotNumber(slotName);
  return std::string(agent) + "-" + std::string(operatorName) + "-" +
         (number ? *number : std::string(slotName));
}

}  // namespace vorna
