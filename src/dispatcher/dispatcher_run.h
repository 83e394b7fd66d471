#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "identity/slot.h"

namespace vorna::dispatcher {

// The flags of `dispatcher run`.
struct DispatcherRunOptions {
  std::string repo;
  std::string relay;
  bool noRelay = false;
  std::string matrixRoomRouting;
  std::string selfURL;
  int port = 0;
  std::vector<std::string> slots;
  std::vector<std::string> slotTokens;
  std::vector<std::string> slotMatrixRooms;
  std::string forgejoUrl;
  std::string forgejoToken;
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  bool requireWriteAccess = false;
  std::string dispatchSecretFile;  // else VORNA_DISPATCH_SECRET_FILE; none: deliveries unsigned
};

// Where `dispatcher run` looks outside its flags; tests replace them.
struct DispatcherRunEnvironment {
  const SlotEnvironment* env = &systemSlotEnvironment();  // variables, HOME, credentials
  std::function<std::string()> lanIP;                     // default: net::lanIP
};

// Assembles the dispatcher, registers with the relay and serves until SIGINT or SIGTERM.
// Start-up failures are thrown as vorna::Error in the order of the steps; its log lines go
// to `err` with a date and time prefix.
void runDispatcher(const DispatcherRunOptions& options, std::ostream& err,
                   const DispatcherRunEnvironment& environment = {});

}  // namespace vorna::dispatcher
