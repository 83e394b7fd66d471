#pragma once

#include "cli/command.h"

namespace vorna {

// Registration step of the agent family: the `agent` group and its commands.
void registerAgentCommands(cli::Command& root);

}  // namespace vorna
