#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/deps.h"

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
  std::string slotTokenFile;  // name=token lines; --slot-token wins over it
  std::vector<std::string> slotMatrixRooms;
  std::string forgejoUrl;
  std::string forgejoToken;
  std::string forgejoTokenFile;  // used when --forgejo-token is empty
  std::string matrixBotToken;
  std::string matrixSyncToken;
  bool matrixSyncTokenGiven = false;  // given, even as '': an empty one switches the loop off
  std::string matrixHomeserver;
  std::string stateFile;
  bool requireWriteAccess = false;
  std::string dispatchSecretFile;  // else VORNA_DISPATCH_SECRET_FILE; none: deliveries unsigned
  std::string logFormat = "text";  // "text" or "json"
  std::string listen = "0.0.0.0";  // the address the server binds
  int queueLimit = 20;             // the requests the queue takes before it refuses more
  bool drainAll = false;           // a drain hands out requests while free slots remain
  bool cancelQueued = false;       // /claude stop on a queued issue removes its entry
  // A PostgreSQL store shared with other dispatchers (libpq connection string or URL); empty:
  // the state file.
  std::string store;
  bool stateFileGiven = false;  // --state-file was given (it cannot go with --store)
  std::chrono::milliseconds leaseTtl{10000};
  std::string replicaUrl;   // this process's own address for the others; default: LAN URL
  bool slotHealth = false;  // routing by the background probe's answers
  std::chrono::nanoseconds taskDeadline{0};  // a busy slot is stopped after it; 0: never
  int maxPerRequester = 0;  // running plus queued requests per requester; 0: no limit
  bool fairDrain = false;   // a drain serves the requester who has waited longest
  // Lists the forge's comments at start and then this often, routing /claude commands that
  // reached nobody; 0: never.
  std::chrono::nanoseconds reconcileInterval{0};
};

// Where `dispatcher run` looks beyond its flags and dependencies; tests replace it.
struct DispatcherRunEnvironment {
  std::function<std::string()> lanIP;  // default: net::lanIP
};

// Assembles the dispatcher, registers with the relay and serves until SIGINT or SIGTERM, then
// shuts down as every service does (src/service/service.h). Start-up failures are thrown as
// vorna::Error in the order of the steps; its log lines go to deps.err with a date and time
// prefix.
void runDispatcher(const DispatcherRunOptions& options, cli::Deps& deps,
                   const DispatcherRunEnvironment& environment = {});

}  // namespace vorna::dispatcher
