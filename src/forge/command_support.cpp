/*
 * Turns the flags and arguments of the forge commands into checked values and a connected client.
 * Host text passes through forgeHostName before it reaches the token lookup or an address, so both
 * see the same bare name. issueTarget combines repoOrInferred and parsePositiveNumber, and git is
 * asked for the repository only when none was given. Failures are thrown as Error with the wording
 * the user sees.
 */
#include "forge/command_support.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/deployment.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"
#include "forge/remote_url.h"
#include "identity/tokens.h"
#include "sys/files.h"

namespace vorna::forge {

void addHostAndRepoFlags(cli::FlagSet& flags) {
  flags.addString("host", deployment().forgeHost, "Forgejo hostname");
  // The empty default is the signal that repoOrInferred acts on.
  flags.addString("repo", "", "repo in owner/name form (default: inferred from git remote)");
}

std::string forgeHostName(std::string_view host) {
  // A pasted https address is what the host name means; another scheme is not.
  if (host.starts_with("https://")) host.remove_prefix(8);
  if (host.find("://") != std::string_view::npos) {
    throw Error(
        fmt::format("--host {}: give a host name, not a URL (the forge is reached over "
                    "https)",
                    quote(host)));
  }
  return std::string(withoutTrailingSlashes(host));
}

std::string forgeBaseUrl(std::string_view host) { return "https://" + forgeHostName(host); }

Forge connectForge(std::string_view given, cli::Deps& deps) {
  const std::string host = forgeHostName(given);
  // Looked up before the HTTP client is made, so a missing token ends the command with nothing
  // sent.
  std::string token = resolveForgejoToken(host, deps.env);
  std::unique_ptr<net::HttpDoer> http = deps.http.client(kForgejoTimeout);
  ForgejoClient client(*http, forgeBaseUrl(host), std::move(token));
  // The client was built on *http; moving the unique_ptr hands over ownership but leaves that
  // object at its address.
  return {std::move(http), std::move(client)};
}

std::string repoOrInferred(std::string_view given, sys::ProcessRunner& processes) {
  if (!given.empty()) return std::string(given);
  try {
    return repoFromGitRemote(processes);
  } catch (const Error& e) {
    // git itself failed (no checkout, no origin, no git): say what to do.
    if (std::string_view(e.what()).starts_with("git remote get-url origin")) {
      throw Error(fmt::format("--repo not set and not inside a git checkout with an origin "
                              "remote: pass --repo owner/name ({})",
                              e.what()),
                  std::make_shared<Error>(e));
    }
    throw wrap("--repo not set and could not infer from git remote", e);
  }
}

std::optional<int64_t> parsePositiveNumber(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so the plus is dropped here: "+3" gives 3.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects "3x", ec catches overflow, and the last test rejects 0 and negatives.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) {
    return std::nullopt;
  }
  return value;
}

IssueTarget issueTarget(const std::vector<std::string>& args, std::string_view repoFlag,
                        sys::ProcessRunner& processes) {
  // Needs at least one argument; back() on an empty vector is undefined.
  const std::string& issueArg = args.back();
  const std::string repo =
      repoOrInferred(args.size() == 2 ? std::string_view(args[0]) : repoFlag, processes);
  const std::optional<int64_t> number = parsePositiveNumber(issueArg);
  if (!number) throw Error("issue must be a positive integer, got " + quote(issueArg));
  return {repo, *number};
}

std::string readFileText(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw sys::fileError("open", path, errno);
  return sys::readAll(fd.get(), path);
}

}  // namespace vorna::forge
