#pragma once

#include <string>

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// Registration step of `search`.
void registerSearchCommands(cli::Command& root);

}  // namespace vorna

namespace vorna::cluster {

struct SearchOptions {
  std::string host{};  // host:port, used as http://<host> unless TYPESENSE_URL is set
  std::string query{};
  int perPage = 10;
  bool forgejo = false;  // the three select collections; none set: all of them
  bool jellyfin = false;
  bool abs = false;
};

// Searches each selected collection in turn and prints a heading and the documents of every
// one with matches; a collection that fails is reported as "warn: <label>: <error>" on the
// error stream and the others go on. "No results." when no collection printed anything.
void runSearch(const SearchOptions& options, cli::Deps& deps);

}  // namespace vorna::cluster
