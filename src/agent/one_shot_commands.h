#pragma once

#include <string>
#include <string_view>

#include "agent/relay_flags.h"
#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// Attaches `register`, `deregister`, `done` and `opened-pr` to the `agent` group.
void registerAgentOneShotCommands(cli::Command& agent);

enum class RelayAction { Register, Deregister };

// Adds (POST) or removes (DELETE) a registration at the relay by hand; the URL is never
// detected here. Prints "registered: ..." / "deregistered: ..." to standard output.
void runAgentRelayCall(RelayAction action, const RelayFlagValues& flags, cli::Deps& deps);

struct DispatcherNoticeOptions {
  std::string slot{};  // empty: detected from the environment
  std::string dispatcherUrl{};
  // The dispatch secret's file, else VORNA_DISPATCH_SECRET_FILE (the slot's configuration);
  // with a secret the notice is signed.
  std::string dispatchSecretFile{};
};

// Tells the dispatcher that the slot is free again.
void runAgentDone(const DispatcherNoticeOptions& options, cli::Deps& deps);

// Tells the dispatcher which pull request the slot opened; `pr` is the argument as typed.
void runAgentOpenedPr(const DispatcherNoticeOptions& options, std::string_view pr, cli::Deps& deps);

}  // namespace vorna
