#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna::dispatcher {

// `vorna dispatcher pause` and `resume`: switch a running dispatcher's routing off and on.
struct RoutingSwitchOptions {
  bool pause = true;
  std::string url = "http://127.0.0.1:18081";
  std::string reason{};              // pause only: shown in the queued comments and the status
  std::string dispatchSecretFile{};  // else VORNA_DISPATCH_SECRET_FILE; none: unsigned
};

// POSTs to the dispatcher's /pause or /resume and prints what it answered.
void runRoutingSwitch(const RoutingSwitchOptions& options, cli::Deps& deps);

std::unique_ptr<cli::Command> newPauseCommand();
std::unique_ptr<cli::Command> newResumeCommand();

}  // namespace vorna::dispatcher
