/*
 * Works out which repository and branch a checkout stands for. Both questions to git go through
 * one helper that runs the command in the given directory and trims its output. The branch name is
 * returned as git prints it, while the origin's address goes on to a parser that works on the text
 * alone, so it accepts any host and never checks that the repository exists.
 */
#include "forge/remote_url.h"

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "forge/command_support.h"
#include "sys/process_runner.h"

namespace vorna::forge {
namespace {

// Standard output of `git <args>` run in dir, trimmed of surrounding white space.
std::string gitOutput(sys::ProcessRunner& processes, std::vector<std::string> args,
                      const std::filesystem::path& dir) {
  sys::Command command;
  command.argv = std::move(args);
  command.argv.insert(command.argv.begin(), "git");
  command.dir = dir;
  // Git's own explanation is dropped here, so a failure carries only the process error, such as
  // "exit status 2".
  command.err = sys::OutputTarget::discard();
  return std::string(trimSpace(sys::runChecked(processes, command).out));
}

}  // namespace

std::string parseRemoteURL(std::string_view url) {
  std::string_view u = url;
  // The suffix goes before any error is built, so the message quotes the shortened text:
  // "name.git" is reported as "name".
  if (u.size() >= 4 && u.ends_with(".git")) u.remove_suffix(4);
  const auto fail = [&] { return Error("cannot parse repo from remote URL " + quote(u)); };

  const size_t slash = u.rfind('/');
  if (slash == std::string_view::npos) throw fail();
  const std::string_view name = u.substr(slash + 1);
  const std::string_view before = u.substr(0, slash);

  std::string candidate;
  if (before.find(':') != std::string_view::npos && before.find('/') == std::string_view::npos) {
    // scp-like: user@host:owner/name
    candidate.append(before.substr(before.rfind(':') + 1)).append("/").append(name);
  } else {
    // https://host/owner/name, ssh://user@host:port/owner/name, /some/path/owner/name
    const size_t ownerStart = before.rfind('/');
    const std::string_view owner =
        ownerStart == std::string_view::npos ? before : before.substr(ownerStart + 1);
    candidate.append(owner).append("/").append(name);
  }
  // Neither piece holds a "/", so the candidate is always one owner/name pair.
  return candidate;
}

}  // namespace vorna::forge

namespace vorna::forge {

std::string repoFromGitRemote(sys::ProcessRunner& processes, const std::filesystem::path& dir) {
  std::string url;
  try {
    url = gitOutput(processes, {"remote", "get-url", "origin"}, dir);
  } catch (const Error& e) {
    throw wrap("git remote get-url origin", e);
  }
  // Parsing stays outside the try block, so its error keeps its own text without the git prefix.
  return parseRemoteURL(url);
}

std::string currentGitBranch(sys::ProcessRunner& processes, const std::filesystem::path& dir) {
  return gitOutput(processes, {"branch", "--show-current"}, dir);
}

}  // namespace vorna::forge
