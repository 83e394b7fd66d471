#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.h"

namespace vorna {

// `ci status`, under the `ci` group.
void registerCiStatusCommands(cli::Command& root);

namespace forge {

struct CiStatusOptions {
  std::string host;
  std::string repo = "lorimand/vorna";
  std::string runIndex;  // the argument as given
  std::chrono::nanoseconds interval = std::chrono::seconds(15);
  std::chrono::nanoseconds timeout = std::chrono::hours(1);
};

// Polls the run until its status is terminal and prints that status. Returns normally only
// for "success"; another terminal status throws "run %d: %s", and so do a failed poll
// ("fetching run %d: %w") and the time-out.
void runCiStatus(const CiStatusOptions& options, cli::Deps& deps);

// The run number at the start of the argument: an optional sign and decimal digits; what
// follows them is ignored ("12abc" is 12). Throws "invalid run index %q: %w".
int64_t parseRunIndex(std::string_view argument);

}  // namespace forge
}  // namespace vorna
