/*
 * Pages through a repository's comments and decodes them strictly. For each page listRepoComments
 * checks the size, reads the reported total, decodes the entries, drops repeats and decides
 * whether to go on. Errors gain context on their way up, from the field to the entry to the page,
 * and a thrown error discards what was gathered so far. Reaching a bound on pages or total bytes
 * is no error: the listing comes back with complete set to false.
 */
#include "forge/repo_comments.h"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"

namespace vorna::forge {
namespace {

// A JSON null counts as missing. The result is a reference into the object, so the object must
// outlive it.
const JsonMap& member(const JsonMap& object, const char* key, const char* expected) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    throw Error(fmt::format("field \"{}\": missing, expected {}", key, expected));
  }
  return *it;
}

std::string requiredString(const JsonMap& object, const char* key) {
  const JsonMap& value = member(object, key, "a string");
  if (!value.is_string()) {
    throw Error(fmt::format("field \"{}\": expected a string, got {}", key, value.type_name()));
  }
  return value.get<std::string>();
}

Timestamp requiredTime(const JsonMap& object, const char* key) {
  // Kept outside the try because its errors already name the field; inside it, the name would
  // appear twice.
  const std::string text = requiredString(object, key);
  try {
    return parseRfc3339(text);
  } catch (const Error& e) {
    throw wrap(fmt::format("field \"{}\"", key), e);
  }
}

RepoComment commentFrom(const JsonMap& o) {
  if (!o.is_object()) throw Error(std::string("expected an object, got ") + o.type_name());
  RepoComment c;
  // Called only for its check, so an absent or null id is reported as missing before jsonIntField
  // reads it.
  member(o, "id", "an integer");
  c.id = jsonIntField(o, "id");
  if (c.id < 1) throw Error(fmt::format("field \"id\": {} is not a comment id", c.id));
  const JsonMap& user = member(o, "user", "an object");
  if (!user.is_object()) {
    throw Error(std::string("field \"user\": expected an object, got ") + user.type_name());
  }
  try {
    c.author = requiredString(user, "login");
  } catch (const Error& e) {
    throw wrap("field \"user\"", e);
  }
  if (c.author.empty()) throw Error("field \"user\": the login is empty");
  c.body = jsonStringField(o, "body");
  c.createdAt = requiredTime(o, "created_at");
  c.updatedAt = requiredTime(o, "updated_at");
  const std::string issueUrl = jsonStringField(o, "issue_url");
  const std::string pullUrl = jsonStringField(o, "pull_request_url");
  // pull_request_url is used only when issue_url is empty; a filled issue_url decides alone.
  c.issue = issueNumberOfUrl(issueUrl.empty() ? pullUrl : issueUrl);
  if (c.issue == 0) {
    throw Error(fmt::format("neither issue_url {} nor pull_request_url {} ends in an issue number",
                            quote(issueUrl), quote(pullUrl)));
  }
  return c;
}

// X-Total-Count: a count, or -1 when the forge sent none.
int64_t totalCount(const net::HttpResponse& response) {
  const std::string text(trimSpace(response.header("X-Total-Count")));
  if (text.empty()) return -1;
  int64_t value = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so comparing end refuses "12x".
  // Refusing negatives keeps a sent "-1" from passing for the marker of an absent header.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    throw Error(fmt::format("X-Total-Count {} is not a count", quote(text)));
  }
  return value;
}

}  // namespace

// For "a/b/issues/42" the last slash splits off "42", and "a/b/issues" has the required ending, so
// the result is 42. "a/b/issues/42#note" gives 0 because of the trailing text, as do
// "a/b/issues/", a number below 1 and one too large for int64_t.
int64_t issueNumberOfUrl(std::string_view url) {
  const size_t slash = url.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return 0;
  const std::string_view digits = url.substr(slash + 1);
  const std::string_view before = url.substr(0, slash);
  if (!before.ends_with("/issues") && !before.ends_with("/pulls")) return 0;
  int64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || number < 1) {
    return 0;
  }
  return number;
}

std::vector<RepoComment> decodeRepoComments(std::string_view json) {
  const JsonMap value = parseJson(json);
  if (!value.is_array())
    throw Error(std::string("expected a JSON array, got ") + value.type_name());
  std::vector<RepoComment> comments;
  comments.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    try {
      comments.push_back(commentFrom(value[i]));
    } catch (const Error& e) {
      // Entries are counted from 1 in the message. One bad entry fails the whole page, so no
      // comment is skipped silently.
      throw wrap(fmt::format("comment {} of the page", i + 1), e);
    }
  }
  return comments;
}

RepoCommentListing listRepoComments(const ForgejoClient& forge, std::string_view repo,
                                    const Timestamp& since, const RepoCommentBounds& bounds) {
  const size_t slash = repo.find('/');
  // Exactly one slash with text on both sides: "a/b" passes, while "a", "/b", "a/" and "a/b/c"
  // fail. The halves are escaped separately below, which leaves the slash between them intact.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string_view::npos) {
    throw Error(fmt::format("listing comments: repository {} is not owner/name", quote(repo)));
  }
  // The forge compares whole seconds; UTC keeps "+" out of the query.
  const Timestamp from{std::chrono::floor<std::chrono::seconds>(since.at), 0};
  // Rounding the time down can only widen the window: a since of 10:00:05.7 asks from 10:00:05, so
  // a caller may get comments from just before its time.
  const std::string base = fmt::format("repos/{}/{}/issues/comments?since={}&limit={}",
                                       escapePathSegment(repo.substr(0, slash)),
                                       escapePathSegment(repo.substr(slash + 1)),
                                       escapeQueryComponent(formatRfc3339(from)), bounds.pageSize);
  RepoCommentListing listing;
  std::set<int64_t> listed;
  int64_t seen = 0;    // entries the pages held, repeats included
  size_t longest = 0;  // the longest page so far
  size_t bytes = 0;    // of the answers so far
  for (int page = 1;; ++page) {
    // Tested before fetching, so with maxPages at 20 the twentieth page is still read and only the
    // twenty-first is given up.
    if (page > bounds.maxPages) {
      listing.complete = false;
      break;
    }
    std::vector<RepoComment> batch;
    int64_t total = -1;
    try {
      const net::HttpResponse response =
          forge.sendChecked(forge.newRequest("GET", fmt::format("{}&page={}", base, page)));
      if (response.body.size() > bounds.maxPageBytes) {
        throw Error(fmt::format("the answer is {} bytes, more than the bound of {}",
                                response.body.size(), bounds.maxPageBytes));
      }
      bytes += response.body.size();
      total = totalCount(response);
      batch = decodeRepoComments(response.body);
      if (batch.size() > static_cast<size_t>(bounds.pageSize)) {
        throw Error(fmt::format("the page holds {} comments, more than the {} asked for",
                                batch.size(), bounds.pageSize));
      }
    } catch (const Error& e) {
      throw wrap(fmt::format("listing comments of {} (page {})", repo, page), e);
    }
    listing.pages = page;
    if (batch.empty()) break;
    seen += static_cast<int64_t>(batch.size());
    const size_t before = listing.comments.size();
    for (RepoComment& c : batch) {
      // insert reports false for an id seen before, so the first copy is kept. The id is read
      // before the comment is moved away.
      if (listed.insert(c.id).second) listing.comments.push_back(std::move(c));
    }
    // Nothing but comments listed already: the forge does not page (it would go on forever).
    if (page > 1 && listing.comments.size() == before) {
      listing.complete = false;
      break;
    }
    // With a total of 120 and pages of 50, 50 and 20, seen reaches 120 on page 3 and the loop
    // ends. Without a total, 20 < 50 ends it there too. The measure is the longest page, not
    // pageSize, because a forge may cap pages lower than asked. The first page is never short, as
    // longest is still 0.
    if (total >= 0 ? seen >= total : batch.size() < longest) break;
    longest = std::max(longest, batch.size());
    // Comes after the end test, so a listing that finishes on the very page that passes the bound
    // still counts as complete.
    if (bytes > bounds.maxListingBytes) {
      listing.complete = false;
      break;
    }
  }
  return listing;
}

}  // namespace vorna::forge
