#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "agent/relay_flags.h"
#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

struct WakeupOptions {
  RelayFlagValues relay;
  int port = 0;
  bool portGiven = false;
  std::string slot;
  bool slotGiven = false;
  std::string logFile;
  std::string dispatcherUrl;  // accepted, not used: the slot is freed by `agent done`
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::string onDispatch;
  std::string eventPipe;
  std::string dispatchSecretFile;  // else VORNA_DISPATCH_SECRET_FILE; none: dispatches unsigned
  std::string logFormat = "text";  // "text" or "json"
  bool signedOnly = false;         // with the secret: unsigned events are refused too
  std::string listen = "0.0.0.0";  // the address the server binds
};

// `vorna agent wakeup`: registers with the relay, serves the listener until SIGINT or
// SIGTERM, then shuts down as every service does (src/service/service.h). Progress lines go
// to deps.err.
void runWakeup(const WakeupOptions& options, cli::Deps& deps);

std::unique_ptr<cli::Command> newWakeupCommand();

}  // namespace vorna
