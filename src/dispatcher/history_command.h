#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/deps.h"
#include "dispatcher/store.h"

namespace vorna::dispatcher {

struct DispatcherHistoryOptions {
  std::string stateFile = "/tmp/vorna-dispatcher-state.json";  // as `dispatcher run` keeps it
  std::chrono::nanoseconds since{0};  // only triggers received this long ago or later; 0: all
  bool json = false;
  std::string store = {};  // a PostgreSQL store as `dispatcher run --store` has it; empty: the file
  std::string repo = "lorimand/vorna";  // with a store: the repository whose triggers are shown
};

// Prints the triggers the store kept, oldest first: one line each (time, source, key, work,
// requester, decision, slot, reason), or a JSON array with --json.
void runDispatcherHistory(const DispatcherHistoryOptions& options, cli::Deps& deps);

// The printing itself, for any store: a table whose network texts are made terminal-safe, or
// the JSON array (one object a trigger, its event as received included).
void writeHistory(const std::vector<TriggerRecord>& triggers, bool json, std::ostream& out);

std::unique_ptr<cli::Command> newHistoryCommand();

}  // namespace vorna::dispatcher
