#pragma once

#include <optional>
#include <string>
#include <string_view>

// The account names of a slot's bots, shared by forge and chat provisioning.
namespace vorna {

// The digits after the last hyphen when the slot name ends in a hyphen and one or more ASCII
// digits ("vorna-slot-12" -> "12"); nothing otherwise ("reviewer").
std::optional<std::string> slotNumber(std::string_view slotName);

// The user name of a slot's bot: without an operator "<slot>-bot"; with one
// "<agent>-<operator>-<N>" for a slot name ending in "-<N>", else
// "<agent>-<operator>-<slot name>".
std::string slotUsername(std::string_view agent, std::string_view operatorName,
                         std::string_view slotName);

}  // namespace vorna
