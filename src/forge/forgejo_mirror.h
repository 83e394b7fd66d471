#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/deps.h"
#include "net/http_client.h"

namespace vorna {

// `mirror-repo`, added to the `forgejo` group given.
void registerForgejoMirrorCommands(cli::Command& forgejo);

namespace forge {

// Migration clones the remote before the forge answers.
inline constexpr std::chrono::seconds kMirrorTimeout{30};

// The body of a migration request; every member is always sent, in this order.
struct MigrateRepoRequest {
  std::string cloneAddr;       // "clone_addr"
  std::string repoName;        // "repo_name"
  std::string repoOwner;       // "repo_owner"
  bool mirror = true;          // "mirror"
  std::string mirrorInterval;  // "mirror_interval", passed on unparsed
  bool isPrivate = false;      // "private"
};

// What is read of the forge's answer.
struct MigrateRepoResponse {
  std::string fullName;  // "full_name"
  std::string htmlUrl;   // "html_url"
};

std::string migrateRepoRequestJson(const MigrateRepoRequest& request);

// POSTs the request to baseUrl (every trailing "/" removed) + "/api/v1/repos/migrate". Throws
// "repository already exists on Forgejo" for 409, "Forgejo returned HTTP %d: %s" for any
// other status of 300 or above, "parsing response: <cause>" for an unreadable answer;
// transport failures come back unchanged.
MigrateRepoResponse forgejoMirrorRepo(net::HttpDoer& http, std::string_view baseUrl,
                                      std::string_view token, const MigrateRepoRequest& request);

// The repository name a remote URL suggests: the last "/"-separated piece, without one
// ending ".git" (a URL ending in "/" gives "").
std::string repoNameFromUrl(std::string_view remoteUrl);

struct MirrorOptions {
  std::string host;
  std::string remoteUrl;
  std::string owner;
  std::string name;  // empty: inferred from the URL
  bool isPrivate = false;
  std::string mirrorInterval = "8h0m0s";
};

// Asks the forge to create a pull mirror of the remote and prints its address and the line to
// add to the code-search configuration.
void runMirrorRepo(const MirrorOptions& options, cli::Deps& deps);

}  // namespace forge
}  // namespace vorna
