#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/deps.h"
#include "forge/forgejo_client.h"

// Pieces shared by the issue, comment and pull-request commands.
namespace vorna::forge {

// Declares --host and --repo with their help texts on a flag set.
void addHostAndRepoFlags(cli::FlagSet& flags);

// The --host value as a host name: a leading "https://" and trailing "/"s dropped. Throws
// "--host %q: give a host name, not a URL ..." for an address with another scheme.
std::string forgeHostName(std::string_view host);
// "https://" + forgeHostName(host).
std::string forgeBaseUrl(std::string_view host);

// The forge of one command: an HTTP client of kForgejoTimeout and the ForgejoClient over it.
struct Forge {
  std::unique_ptr<net::HttpDoer> http;
  ForgejoClient client;
};

// The forge at `host` under the caller's token (resolveForgejoToken with the slot
// environment; its error comes back unchanged).
Forge connectForge(std::string_view host, cli::Deps& deps);

// The repository given (flag or argument), else the one of the git remote of the working
// directory; a failure of the latter is "--repo not set and could not infer from git
// remote: <cause>".
std::string repoOrInferred(std::string_view given, sys::ProcessRunner& processes);

// The target of `[repo] <issue>` arguments.
struct IssueTarget {
  std::string repo;
  int64_t number = 0;
};

// With two arguments the first is the repository (it replaces the flag's value); a still
// empty repository is inferred (see repoOrInferred); then the issue is checked: "issue must be
// a positive integer, got %q".
IssueTarget issueTarget(const std::vector<std::string>& args, std::string_view repoFlag,
                        sys::ProcessRunner& processes);

// A decimal whole number of at least 1 (an optional sign, digits, nothing else), else
// nothing.
std::optional<int64_t> parsePositiveNumber(std::string_view text);

// The whole content of a file; "open <path>: <reason>" or "read <path>: <reason>".
std::string readFileText(const std::string& path);

}  // namespace vorna::forge
