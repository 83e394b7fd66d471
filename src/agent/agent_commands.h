#pragma once

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// Registration step of the agent family: the `agent` group and its commands.
void registerAgentCommands(cli::Command& root);

// `agent slot-info`: prints "slot=<name>" and "port=<port>" lines for the slot the environment
// names.
void runSlotInfo(cli::Deps& deps);

}  // namespace vorna
