/*
 * Answers two questions about an event from the forge's own data: may this user write to the
 * repository, and which comment does the event stand for. check() looks in the cache and calls
 * ask() on a miss. takeComment() fetches the issue's comments and claims one, while claimComment()
 * claims an id the caller already has; both mark it in actedOn_, so a comment claimed through one
 * is taken for the other. One mutex guards both maps and is not held during requests to the forge.
 */
#include "dispatcher/permission_check.h"

#include <fmt/format.h>

#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/rfc3339.h"
#include "base/url.h"

namespace vorna::dispatcher {
namespace {

// The match is exact, so a permission word not listed here, even one in other letter case, counts
// as denied.
bool writes(const std::string& permission) {
  return permission == "write" || permission == "admin" || permission == "owner";
}

// "." and ".." would move the request to another path once the forge resolves it.
bool usableSegment(std::string_view segment) {
  return !segment.empty() && segment != "." && segment != "..";
}

WriteAccess unknown(std::string error) {
  return {WriteAccess::Verdict::kUnknown, {}, std::move(error)};
}

}  // namespace

// forge_ is built from *http_, so http_ must stay declared before it in the class: members are
// initialized in declaration order.
WriteAccessCheck::WriteAccessCheck(std::shared_ptr<net::HttpDoer> http, std::string forgeUrl,
                                   std::string token)
    : http_(std::move(http)), forge_(*http_, std::move(forgeUrl), std::move(token)) {}

WriteAccess WriteAccessCheck::check(const std::string& repo, const std::string& user,
                                    std::chrono::system_clock::time_point now) {
  const std::pair<std::string, std::string> key{repo, user};
  {
    std::lock_guard lock(mu_);
    // Expired entries go before the lookup, so a hit is still valid. An answer stored with now at
    // 12:00 serves until just before 12:05 and is asked for again from 12:05 on.
    std::erase_if(cache_, [&](const auto& entry) { return entry.second.until <= now; });
    if (auto it = cache_.find(key); it != cache_.end()) return it->second.answer;
  }
  // With the lock released, two callers may ask about the same pair at once; the later one to
  // finish overwrites the other's entry.
  WriteAccess answer = ask(repo, user);
  if (answer.verdict != WriteAccess::Verdict::kUnknown) {
    std::lock_guard lock(mu_);
    // The time runs from the caller's now, so time spent asking the forge counts against it.
    cache_[key] = {answer, now + kPermissionCacheTime};
  }
  return answer;
}

ForgeComment WriteAccessCheck::takeComment(const std::string& repo, int64_t issue,
                                           const std::string& text,
                                           std::chrono::system_clock::time_point now) {
  auto unknownComment = [](std::string error) {
    return ForgeComment{ForgeComment::Outcome::kUnknown, {}, 0, std::move(error)};
  };
  const size_t slash = repo.find('/');
  if (slash == std::string::npos || !usableSegment(std::string_view(repo).substr(0, slash)) ||
      !usableSegment(std::string_view(repo).substr(slash + 1))) {
    return unknownComment(fmt::format("repository {} is not owner/name", quote(repo)));
  }
  if (issue < 1) return unknownComment("the event names no issue");
  // Cutting to whole seconds moves the start earlier, never later: at 12:30:45.7 the search begins
  // at 11:30:45, so no comment within the hour is cut off.
  const auto since = std::chrono::time_point_cast<std::chrono::seconds>(now - kCommentLookback);
  const std::string path = fmt::format(
      "repos/{}/{}/issues/{}/comments?since={}", escapePathSegment(repo.substr(0, slash)),
      escapePathSegment(repo.substr(slash + 1)), issue, formatRfc3339(Timestamp{since, 0}));
  JsonMap comments;
  try {
    comments = parseJson(forge::forgejoGet(forge_, path));
  } catch (const std::exception& e) {
    return unknownComment(e.what());
  }
  if (!comments.is_array()) return unknownComment("the forge's answer is not a list of comments");
  // Tells kTaken from kMissing. If comments 7 and 9 both carry the text, the first call takes 9,
  // the second 7, and a third within the hour finds only claimed ones and returns kTaken.
  bool seen = false;
  // Held from here through the marking, so two events arriving together cannot both claim one
  // comment.
  std::lock_guard lock(mu_);
  std::erase_if(actedOn_,
                [&](const auto& entry) { return entry.second + kCommentLookback <= now; });
  // The forge lists them oldest first.
  for (auto it = comments.rbegin(); it != comments.rend(); ++it) {
    if (!it->is_object()) continue;
    const auto body = it->find("body");
    const auto id = it->find("id");
    const auto user = it->find("user");
    if (body == it->end() || !body->is_string() || body->get<std::string>() != text) continue;
    // A malformed entry is passed over and does not fail the search. It does not count as seen
    // either.
    if (id == it->end() || !id->is_number_integer() || user == it->end() || !user->is_object()) {
      continue;
    }
    const auto login = user->find("login");
    if (login == user->end() || !login->is_string() || login->get<std::string>().empty()) continue;
    seen = true;
    const int64_t number = id->get<int64_t>();
    if (actedOn_.contains(number)) continue;
    // The map is ordered by comment id, so the entry given up is the one with the lowest id.
    if (actedOn_.size() >= kMaxCommentsActedOn) actedOn_.erase(actedOn_.begin());
    actedOn_[number] = now;
    return {ForgeComment::Outcome::kFound, login->get<std::string>(), number, {}};
  }
  return {seen ? ForgeComment::Outcome::kTaken : ForgeComment::Outcome::kMissing, {}, 0, {}};
}

ForgeComment WriteAccessCheck::claimComment(int64_t id, const std::string& author,
                                            std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(actedOn_,
                [&](const auto& entry) { return entry.second + kCommentLookback <= now; });
  // The test and the mark below happen under one lock, so of several callers with the same id one
  // gets kFound and the others kTaken. The author is handed back as given.
  if (actedOn_.contains(id)) return {ForgeComment::Outcome::kTaken, {}, 0, {}};
  if (actedOn_.size() >= kMaxCommentsActedOn) actedOn_.erase(actedOn_.begin());
  actedOn_[id] = now;
  return {ForgeComment::Outcome::kFound, author, id, {}};
}

WriteAccess WriteAccessCheck::ask(const std::string& repo, const std::string& user) const {
  const size_t slash = repo.find('/');
  if (slash == std::string::npos || !usableSegment(std::string_view(repo).substr(0, slash)) ||
      !usableSegment(std::string_view(repo).substr(slash + 1))) {
    return unknown(fmt::format("repository {} is not owner/name", quote(repo)));
  }
  if (user.empty()) return unknown("the event names no user");
  // The user name becomes a path segment of its own and must pass the same test as the owner and
  // the repository name.
  if (!usableSegment(user)) return unknown(fmt::format("user name {} is not usable", quote(user)));
  const std::string path = fmt::format(
      "repos/{}/{}/collaborators/{}/permission", escapePathSegment(repo.substr(0, slash)),
      escapePathSegment(repo.substr(slash + 1)), escapePathSegment(user));
  std::string body;
  try {
    body = forge::forgejoGet(forge_, path);
  } catch (const std::exception& e) {
    return unknown(e.what());
  }
  try {
    const JsonMap answer = parseJson(body);
    if (answer.is_object()) {
      auto it = answer.find("permission");
      if (it != answer.end() && it->is_string()) {
        std::string permission = it->get<std::string>();
        // Worked out before the return, which moves the permission text away.
        const auto verdict =
            writes(permission) ? WriteAccess::Verdict::kGranted : WriteAccess::Verdict::kDenied;
        return {verdict, std::move(permission), {}};
      }
    }
  } catch (const Error&) {
  }
  // Reached for a body that does not parse, is no object or has no text under "permission". As
  // kUnknown it is neither a grant nor a cached denial.
  return unknown("the forge's answer names no permission");
}

}  // namespace vorna::dispatcher
