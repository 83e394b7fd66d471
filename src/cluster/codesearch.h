#pragma once

#include <iosfwd>
#include <string>

#include "cli/command.h"
#include "cli/deps.h"
#include "cluster/codesearch_client.h"

namespace vorna {

// Registration step of the `codesearch` group (`repos`, `search`).
void registerCodesearchCommands(cli::Command& root);

}  // namespace vorna

namespace vorna::cluster {

struct CodesearchReposOptions {
  std::string host{};  // the service is https://<host>
};

struct CodesearchSearchOptions {
  std::string host{};
  std::string query{};  // passed on unchanged
  int matches = 5;
  int context = 0;
  int files = 10;
  bool stats = false;
};

// One line per indexed repository: the name padded to 50 characters, two blanks, the web
// address; "No repositories indexed." when there is none.
void runCodesearchRepos(const CodesearchReposOptions& options, cli::Deps& deps);

// Runs the search and prints the matches (see printSourcebotResults).
void runCodesearchSearch(const CodesearchSearchOptions& options, cli::Deps& deps);

// The summary line, per file a heading, its web address and one "L<line>: " entry per chunk,
// and with `stats` a closing statistics line; "No results." when no file matched.
void printSourcebotResults(std::ostream& out, const SourcebotSearchResponse& response, bool stats);

}  // namespace vorna::cluster
