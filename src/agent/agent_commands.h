#pragma once

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// Registration step of the agent family: the `agent` group and its commands.
void registerAgentCommands(cli::Command& root);
// The same in parts, in this order: the empty group, then what each part adds to it (to the
// root when there is no group yet).
void registerAgentGroup(cli::Command& root);
void registerAgentSlotInfo(cli::Command& root);  // slot-info
void registerAgentWakeup(cli::Command& root);    // wakeup
void registerAgentOneShots(cli::Command& root);  // register, deregister, done, opened-pr

// `agent slot-info`: prints "slot=<name>" and "port=<port>" lines for the slot the environment
// names.
void runSlotInfo(cli::Deps& deps);

}  // namespace vorna
