#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// `forgejo provision`, added under the `forgejo` group of the root (which must exist).
void registerForgejoProvisionCommands(cli::Command& root);

namespace forge {

struct ProvisionOptions {
  std::string host;
  std::string adminToken;          // empty: adminTokenFile, FORGEJO_TOKEN or the tea login
  std::string adminTokenFile;      // a file holding the admin token
  std::vector<std::string> slots;  // in the order given
  std::string agent = "claude";
  std::string operatorName;
  std::vector<std::string> repos;  // owner/name each
  std::string emailDomain;
  std::string format = "table";  // exactly "json" or "shell", else the table
  bool save = false;
};

// One provisioned slot; the JSON output names its members as written here.
struct ProvisionResult {
  std::string slot;
  std::string username;
  std::string token;
  bool created = false;
};

// Creates each slot's bot account when it is missing, gives it a new password and a new API
// token, grants it write access to the repositories and prints the results (stores them too
// with `save`). A failure ends the run at once and nothing is printed.
void runProvision(const ProvisionOptions& options, cli::Deps& deps);

}  // namespace forge
}  // namespace vorna
