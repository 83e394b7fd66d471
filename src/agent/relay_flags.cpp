/*
 * Declares the relay flags on a command and reads them back into one struct, so that the commands
 * sharing them agree on names and defaults. The two functions are a pair: a flag read here must
 * have been declared under the same name and type.
 */
#include "agent/relay_flags.h"

#include "base/deployment.h"

namespace vorna {

void addRelayFlags(cli::FlagSet& flags) {
  flags.addString("relay", deployment().relayURL, "Relay base URL");
  flags.addString("repo", "lorimand/vorna", "repo in owner/name form");
  // Zero doubles as "not given"; runWakeup and runAgentRelayCall both test for it.
  flags.addInt("issue", 0, "issue or PR number to watch (mutually exclusive with --branch/--all)");
  flags.addString("branch", "",
                  "branch to watch for CI events (mutually exclusive with --issue/--all)");
  flags.addBool("all", false, "wildcard: receive all repo events regardless of branch or issue");
  flags.addString("url", "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

RelayFlagValues readRelayFlags(const cli::Context& ctx) {
  return RelayFlagValues{.relay = ctx.getString("relay"),
                         .repo = ctx.getString("repo"),
                         .issue = ctx.getInt("issue"),
                         .branch = ctx.getString("branch"),
                         .all = ctx.getBool("all"),
                         .url = ctx.getString("url")};
}

}  // namespace vorna
