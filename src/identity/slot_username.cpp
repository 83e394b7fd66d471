/*
 * Builds the account name of a slot's bot: slotUsername picks the form and uses the whole slot
 * name when slotNumber finds no number in it.
 */
#include "identity/slot_username.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/package_values.h"

namespace vorna {

std::optional<std::string> slotNumber(std::string_view slotName) {
  std::string digits;
  // The pattern's first group is captured as text, so the digits are not limited by an integer's
  // range.
  if (!re2::RE2::PartialMatch(slotName, packageValues().slotNumberPattern, &digits)) {
    return std::nullopt;
  }
  return digits;
}

std::string slotUsername(std::string_view agent, std::string_view operatorName,
                         std::string_view slotName) {
  if (operatorName.empty()) return fmt::format("{}-bot", slotName);
  if (const std::optional<std::string> number = slotNumber(slotName)) {
    return fmt::format("{}-{}-{}", agent, operatorName, *number);
  }
  return fmt::format("{}-{}-{}", agent, operatorName, slotName);
}

}  // namespace vorna
