#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "agent/relay_flags.h"
#include "cli/command.h"
#include "identity/slot.h"

namespace vorna {

// Attaches `register`, `deregister`, `done` and `opened-pr` to the `agent` group.
void registerAgentOneShotCommands(cli::Command& agent);

enum class RelayAction { Register, Deregister };

// Adds (POST) or removes (DELETE) a registration at the relay by hand; the URL is never
// detected here. Prints "registered: ..." / "deregistered: ..." to `out`.
void runAgentRelayCall(RelayAction action, const RelayFlagValues& flags, std::ostream& out);

struct DispatcherNoticeOptions {
  std::string slot;  // empty: detected from the environment
  std::string dispatcherUrl;
};

// Tells the dispatcher that the slot is free again.
void runAgentDone(const DispatcherNoticeOptions& options, std::ostream& out,
                  const SlotEnvironment& env = systemSlotEnvironment());

// Tells the dispatcher which pull request the slot opened; `pr` is the argument as typed.
void runAgentOpenedPr(const DispatcherNoticeOptions& options, std::string_view pr,
                      std::ostream& out, const SlotEnvironment& env = systemSlotEnvironment());

// POSTs {"slot": slot} to <dispatcherUrl>/slot/free without a time-out. Throws vorna::Error:
// the transport failure unchanged, or "HTTP <status>: <body>" for a status of 300 or more.
void notifyDispatcherDone(std::string_view dispatcherUrl, std::string_view slot);

}  // namespace vorna
