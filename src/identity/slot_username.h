#pragma once

#include <string>
#include <string_view>

namespace vorna {

// The account name of a slot's bot, on the forge and in Matrix alike. Without an operator:
// the slot name + "-bot" (the older scheme). With one: agent-operator-N when the slot name
// ends in a hyphen and decimal digits N (vorna-slot-1 -> claude-kmr-1), else
// agent-operator-<whole slot name>.
std::string slotUsername(std::string_view agent, std::string_view operatorName,
                         std::string_view slotName);

}  // namespace vorna
