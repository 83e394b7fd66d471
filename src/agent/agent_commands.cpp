/*
 * Adds the agent command group to the command tree and prints the slot name and port of the
 * current worktree. registerAgentCommands adds the group first, and the later steps look it up
 * again by name under the root, so that order must stay.
 */
#include "agent/agent_commands.h"

#include <memory>
#include <ostream>

#include "agent/one_shot_commands.h"
#include "agent/wakeup_command.h"
#include "identity/slot.h"

namespace vorna {
namespace {

// The ports named here are plain text, not taken from currentSlotInfo, so a change to the
// numbering has to be made here too.
constexpr const char* kSlotInfoLong =
    "Derives the slot name and wakeup listener port from the current working directory path.\n"
    "\n"
    "Slot directories follow the naming convention vorna-slot-N, where N maps to a fixed port\n"
    "(slot-1=19999, slot-2=20000, slot-3=20001, etc.).\n"
    "\n"
    "Prints two lines, slot=... and port=..., so a session can run\n"
    "\n"
    "  eval $(vorna agent slot-info)\n"
    "\n"
    "to set $slot and $port in its shell, then fetch http://127.0.0.1:$port/pending and\n"
    "start `vorna agent wakeup --all` in the background.";

}  // namespace

// The output is meant for eval in the caller's shell, so anything else written to deps.out would
// be run as a command.
void runSlotInfo(cli::Deps& deps) {
  SlotInfo info = currentSlotInfo(deps.env);
  deps.out << "slot=" << info.name << "\nport=" << info.port << "\n";
}

void registerAgentGroup(cli::Command& root) {
  root.add(std::make_unique<cli::Command>(
      "agent", "Agent session utilities (relay registration, wakeup listener)"));
}

void registerAgentSlotInfo(cli::Command& root) {
  auto slotInfo = std::make_unique<cli::Command>(
      "slot-info", "Print the slot name and wakeup listener port for the current worktree");
  slotInfo->longHelp = kSlotInfoLong;
  slotInfo->run = [](cli::Context& ctx) { runSlotInfo(ctx.deps); };
  cli::addUnder(root, "agent", std::move(slotInfo));
}

void registerAgentWakeup(cli::Command& root) { cli::addUnder(root, "agent", newWakeupCommand()); }

void registerAgentOneShots(cli::Command& root) {
  cli::Command* agent = root.child("agent");
  registerAgentOneShotCommands(agent != nullptr ? *agent : root);
}

void registerAgentCommands(cli::Command& root) {
  registerAgentGroup(root);
  registerAgentSlotInfo(root);
  registerAgentWakeup(root);
  registerAgentOneShots(root);
}

}  // namespace vorna
