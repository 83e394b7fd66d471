#pragma once

#include <string>

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// The `dispatcher` group with `run` and `broadcast`.
void registerDispatcherCommands(cli::Command& root);

namespace dispatcher {

struct BroadcastOptions {
  int dispatcherPort = 18081;
  std::string message{};
  std::string event = "broadcast";
  std::string dispatchSecretFile{};  // else VORNA_DISPATCH_SECRET_FILE; none: unsigned
};

// POSTs {"event": ..., "message": ...} to the local dispatcher's /broadcast and prints its
// answer line.
void runBroadcast(const BroadcastOptions& options, cli::Deps& deps);

}  // namespace dispatcher
}  // namespace vorna
