#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "forge/forgejo_client.h"
#include "net/http_client.h"

namespace vorna::dispatcher {

// How long the forge's answer about one user on one repository is trusted.
inline constexpr std::chrono::minutes kPermissionCacheTime{5};

// What the forge says of a commenter.
struct WriteAccess {
  enum class Verdict {
    kGranted,  // "write", "admin" or "owner"
    kDenied,   // any other permission ("read", "none", ...)
    kUnknown,  // the forge could not be asked or gave no readable answer
  };
  Verdict verdict = Verdict::kUnknown;
  std::string permission;  // as the forge named it; empty when unknown
  std::string error;       // why it is unknown

  bool granted() const { return verdict == Verdict::kGranted; }
};

// Asks the forge whether a user may write to a repository (GET
// repos/{owner}/{repo}/collaborators/{user}/permission, under the dispatcher's own token) and
// keeps each answer for kPermissionCacheTime. Failures are not kept: the next request asks
// again. Thread-safe; the forge is asked without the lock.
class WriteAccessCheck {
 public:
  WriteAccessCheck(std::shared_ptr<net::HttpDoer> http, std::string forgeUrl, std::string token);

  // `repo` is "owner/name"; `now` is the caller's clock.
  WriteAccess check(const std::string& repo, const std::string& user,
                    std::chrono::system_clock::time_point now);

 private:
  WriteAccess ask(const std::string& repo, const std::string& user) const;

  std::shared_ptr<net::HttpDoer> http_;  // keeps forge_'s client alive
  forge::ForgejoClient forge_;

  struct Kept {
    WriteAccess answer;
    std::chrono::system_clock::time_point until;
  };
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Kept> cache_;  // by repository and user
};

}  // namespace vorna::dispatcher
