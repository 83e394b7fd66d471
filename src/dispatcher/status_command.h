#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna::dispatcher {

struct DispatcherStatusOptions {
  std::string url = "http://127.0.0.1:18081";  // the dispatcher's base URL
  bool json = false;
};

// Reads GET <url>/status.json and prints it as tables (slots, queue, latest decisions), or the
// JSON itself with --json.
void runDispatcherStatus(const DispatcherStatusOptions& options, cli::Deps& deps);

std::unique_ptr<cli::Command> newStatusCommand();

}  // namespace vorna::dispatcher
