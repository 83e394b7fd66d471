#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// How far back the forge is searched for the comment an event reports; a comment is acted on
// at most once within this time.
inline constexpr std::chrono::hours kCommentLookback{1};
// How many comments acted on are remembered at most (the oldest are forgotten first).
inline constexpr std::size_t kMaxCommentsActedOn = 20000;

// The comment on the forge that an event reports, as the forge has it.
struct ForgeComment {
  enum class Outcome {
    kFound,
    kMissing,  // no comment of the last kCommentLookback has the event's text
    kTaken,    // every such comment was acted on already
    kUnknown,  // the forge could not be asked or gave no readable answer
  };
  Outcome outcome = Outcome::kUnknown;
  std::string author;  // its author's login, when found
  int64_t id = 0;
  std::string error;  // why it is unknown
};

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

  // Finds the latest comment of the last kCommentLookback on the issue whose text is exactly
  // `text` and that was not acted on yet (GET repos/{owner}/{repo}/issues/{n}/comments), and
  // marks it acted on: whoever reaches the dispatcher can name any user in an event, but not
  // the author the forge reports.
  ForgeComment takeComment(const std::string& repo, int64_t issue, const std::string& text,
                           std::chrono::system_clock::time_point now);
  // A comment read from the forge already (its id and author known): marks it acted on; kTaken
  // when it was.
  ForgeComment claimComment(int64_t id, const std::string& author,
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
  std::map<std::pair<std::string, std::string>, Kept> cache_;         // by repository and user
  std::map<int64_t, std::chrono::system_clock::time_point> actedOn_;  // comment id -> when
};

}  // namespace vorna::dispatcher
