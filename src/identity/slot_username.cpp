#include "identity/slot_username.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "cli/package_values.h"

namespace vorna {

std::string slotUsername(std::string_view agent, std::string_view operatorName,
                         std::string_view slotName) {
  if (operatorName.empty()) return fmt::format("{}-bot", slotName);
  std::string digits;
  if (re2::RE2::PartialMatch(slotName, cli::packageValues().slotNumberPattern, &digits)) {
    return fmt::format("{}-{}-{}", agent, operatorName, digits);
  }
  return fmt::format("{}-{}-{}", agent, operatorName, slotName);
}

}  // namespace vorna
