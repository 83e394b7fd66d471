/*
 * Imitates the REST API of a Forgejo server over an in-memory store of users, repositories,
 * issues, pull requests and comments. A request goes to State::serve, which records it, finds a
 * route, resolves the token to a login and runs the route's operation; an operation reads and
 * changes the store and throws Refusal for an error answer. The whole of this happens under one
 * mutex, which the public methods take as well. Built-in routes are added through the same
 * handle() that outside code uses, and later routes are tried first. forgeMain assembles a forge
 * with its extensions for use from the command line.
 */
#include "standins/forge.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <tuple>

#include "base/error.h"
#include "base/rfc3339.h"
#include "base/url.h"
#include "net/http_header.h"
#include "standins/contract_log.h"
#include "standins/forge_actions.h"
#include "standins/forge_admin.h"
#include "standins/forge_permissions.h"

namespace vorna::standins {

using net::ServerRequest;
using net::ServerResponse;

namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";
constexpr int64_t kDefaultPageSize = 30;
constexpr int64_t kMaxPageSize = 50;

// An answer other than success, thrown by the checks inside an operation.
struct Refusal {
  int status;
  std::string message;
};

// Empty segments are kept, so "issues/" gives "issues" and "" and does not fit a pattern that ends
// in "issues". An empty path gives one empty segment.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> segments;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // Without a further slash the count is npos - start, which reaches past the end; substr cuts
    // it to what is left.
    segments.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// The whole text must be a number: "", "12x" and a value beyond int64_t give nullopt. Negative
// numbers pass, so callers that need a positive one must check.
std::optional<int64_t> parseInt(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string localNowText() {
  return formatRfc3339Local(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
}

JsonRecord userJson(const std::string& login) { return {{"login", login}}; }

// An empty updatedAt means the comment was never edited. The result refers into the comment and
// must not outlive it.
const std::string& updatedAt(const Forge::Comment& c) {
  return c.updatedAt.empty() ? c.createdAt : c.updatedAt;
}

JsonRecord commentJson(const Forge::Store& store, const std::string& repo,
                       const Forge::Issue& issue, const Forge::Comment& c) {
  const std::string issueUrl = store.htmlUrl(repo, issue);
  // Only one of issue_url and pull_request_url is filled, depending on what the comment belongs
  // to; the other is an empty text.
  return {{"id", c.id},
          {"html_url", issueUrl + "#issuecomment-" + std::to_string(c.id)},
          {"issue_url", issue.isPull ? "" : issueUrl},
          {"pull_request_url", issue.isPull ? issueUrl : ""},
          {"user", userJson(c.author)},
          {"body", c.body},
          {"created_at", c.createdAt},
          {"updated_at", updatedAt(c)}};
}

JsonRecord issueJson(const Forge::Store& store, const std::string& repo, const Forge::Issue& i) {
  const std::string htmlUrl = store.htmlUrl(repo, i);
  // Stays null for a plain issue, which is how a client of the issue routes tells it from a pull
  // request.
  JsonRecord pull = nullptr;
  if (i.isPull) pull = {{"merged", i.merged}, {"html_url", htmlUrl}};
  return {
      {"number", i.number},        {"title", i.title},           {"body", i.body},
      {"state", i.state},          {"user", userJson(i.author)}, {"comments", i.comments.size()},
      {"created_at", i.createdAt}, {"updated_at", i.createdAt},  {"html_url", htmlUrl},
      {"pull_request", pull}};
}

// Head and base are both given the same repository, so a pull request from a fork is not
// represented.
JsonRecord branchJson(const std::string& repo, const std::string& ref) {
  return {{"label", ref}, {"ref", ref}, {"repo", {{"full_name", repo}}}};
}

JsonRecord pullJson(const Forge::Store& store, const std::string& repo, const Forge::Issue& i) {
  return {{"number", i.number},
          {"title", i.title},
          {"body", i.body},
          {"state", i.state},
          {"user", userJson(i.author)},
          {"head", branchJson(repo, i.head)},
          {"base", branchJson(repo, i.base)},
          {"merged", i.merged},
          {"mergeable", !i.merged && i.state == "open"},
          {"comments", i.comments.size()},
          {"created_at", i.createdAt},
          {"html_url", store.htmlUrl(repo, i)}};
}

// The reference points into the store and is good for the length of the operation, which runs
// under the lock. Only routes whose pattern has {repo} may call this, as at() throws otherwise.
Forge::Repo& requireRepo(Forge::Call& call) {
  Forge::Repo* repo = call.store.repo(call.params.at("repo"));
  if (repo == nullptr) throw Refusal{404, "The target couldn't be found."};
  return *repo;
}

// Issues and pull requests share one map and one run of numbers. With pullOnly a plain issue's
// number is a 404; without it a pull request is accepted too, so that issue routes work on both.
Forge::Issue& requireIssue(Forge::Call& call, bool pullOnly) {
  Forge::Repo& repo = requireRepo(call);
  const std::optional<int64_t> number = parseInt(call.params.at("n"));
  // A number that cannot be read is treated like an unknown one and ends in the same 404.
  const auto it = number ? repo.issues.find(*number) : repo.issues.end();
  if (it == repo.issues.end() || (pullOnly && !it->second.isPull)) {
    throw Refusal{404, "The target couldn't be found."};
  }
  return it->second;
}

// A text member of the request body; a member of another type is refused.
std::string bodyText(const JsonMap& body, const char* key) {
  // Turns the reader's Error into a Refusal, since serve makes answers out of Refusal only.
  try {
    return jsonStringField(body, key);
  } catch (const Error& e) {
    throw Refusal{422, e.what()};
  }
}

// Open by default, as the forge reads an unknown state.
bool stateMatches(std::string_view filter, const Forge::Issue& issue) {
  if (filter == "all") return true;
  if (filter == "closed") return issue.state == "closed";
  return issue.state == "open";
}

// One page, newest first: ?limit (at most 50) and ?page (from 1).
template <typename Keep, typename Render>
ServerResponse listPage(Forge::Call& call, Keep keep, Render render) {
  const Forge::Repo& repo = requireRepo(call);
  // A missing, unreadable, zero or negative limit becomes 30, and one above 50 is lowered: "abc"
  // gives 30 and "200" gives 50.
  int64_t limit = parseInt(call.query("limit")).value_or(0);
  if (limit <= 0) limit = kDefaultPageSize;
  limit = std::min(limit, kMaxPageSize);
  const int64_t page = std::max<int64_t>(1, parseInt(call.query("page")).value_or(1));
  JsonRecord items = JsonRecord::array();
  // Counts issues that pass keep, not positions in the map: with limit 2 and page 2, the first two
  // that pass are skipped and the next two are listed.
  int64_t skip = (page - 1) * limit;
  // The map is ordered by number and addIssue counts upwards, so walking it backwards gives the
  // newest first.
  for (auto it = repo.issues.rbegin(); it != repo.issues.rend(); ++it) {
    if (!keep(it->second)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    if (static_cast<int64_t>(items.size()) == limit) break;
    items.push_back(render(it->second));
  }
  return Forge::json(200, items);
}

ServerResponse postComment(Forge::Call& call) {
  // Pull requests take comments through this route as well, hence false.
  Forge::Issue& issue = requireIssue(call, false);
  const std::string body = bodyText(call.jsonBody(), "body");
  if (body.empty()) throw Refusal{422, "[Body]: Required"};
  const std::string repo = call.params.at("repo");
  Forge::Comment comment;
  // The author is the login behind the token; the request body has no say in it. The id and the
  // time are filled in by addComment.
  comment.author = call.user;
  comment.body = body;
  const Forge::Comment& c = call.store.addComment(repo, issue, std::move(comment));
  return Forge::json(201, commentJson(call.store, repo, issue, c));
}

// A date-time query parameter ("since", "before"); nullopt when absent. Forgejo answers 422
// for one it cannot read.
std::optional<std::chrono::system_clock::time_point> timeQuery(const Forge::Call& call,
                                                               std::string_view name) {
  // An empty value counts as absent, so "?since=" sets no limit.
  const std::string text = call.query(name);
  if (text.empty()) return std::nullopt;
  try {
    return parseRfc3339(text).at;
  } catch (const Error&) {
    throw Refusal{422, std::string(name) + " must be a date-time"};
  }
}

// The window of "since" and "before", as Forgejo reads it: comments updated at or after
// since and at or before before, compared in whole seconds.
struct UpdatedWindow {
  std::optional<std::chrono::system_clock::time_point> since, before;

  explicit UpdatedWindow(const Forge::Call& call)
      : since(timeQuery(call, "since")), before(timeQuery(call, "before")) {}

  bool holds(const Forge::Comment& c) const {
    // Without a window the stored times are not parsed at all.
    if (!since && !before) return true;
    using std::chrono::floor;
    using std::chrono::seconds;
    // Both sides lose their fractions: for a comment updated at 12:00:05, a since of 12:00:05.7
    // becomes 12:00:05 and still includes it.
    const auto updated = floor<seconds>(parseRfc3339(updatedAt(c)).at);
    return !(since && updated < floor<seconds>(*since)) &&
           !(before && updated > floor<seconds>(*before));
  }
};

// Every comment of an issue, oldest first: the forge takes no limit and no page here (a
// ?limit is ignored, as are other parameters it does not know).
ServerResponse listComments(Forge::Call& call) {
  const Forge::Issue& issue = requireIssue(call, false);
  // Built after the issue is found, so an unknown issue is a 404 even when since is unreadable.
  const UpdatedWindow window(call);
  const std::string repo = call.params.at("repo");
  JsonRecord items = JsonRecord::array();
  for (const Forge::Comment& c : issue.comments) {
    if (window.holds(c)) items.push_back(commentJson(call.store, repo, issue, c));
  }
  ServerResponse response = Forge::json(200, items);
  // Counts the comments inside the window, not those the issue has in total.
  response.headers.push_back({"X-Total-Count", std::to_string(items.size())});
  return response;
}

// The Link header of one page, as Forgejo writes it: "next", "last", "first" and "prev" as
// they apply, each the request's own URL with "page" set (the query re-encoded, names in
// byte order). Beyond the last page the links are those of the last page.
std::string pageLinks(const Forge::Call& call, int64_t total, int64_t limit, int64_t page) {
  // Rounds up: 61 comments at 30 a page give (61 + 29) / 30 = 3 pages. No comments still make one
  // page.
  const int64_t pages = std::max<int64_t>(1, (total + limit - 1) / limit);
  const int64_t current = std::min(page, pages);
  // A list for each name keeps parameters that were sent more than once.
  std::map<std::string, std::vector<std::string>> query;
  for (const auto& [name, value] : call.request.queryParams) query[name].push_back(value);
  std::string links;
  const auto add = [&](int64_t target, const char* rel) {
    // Replaces the page of the request, or of the link written before.
    query["page"] = {std::to_string(target)};
    if (!links.empty()) links += ",";
    links += "<" + call.store.baseUrl + call.request.path + "?" + encodeQuery(query) + ">; rel=\"" +
             rel + "\"";
  };
  // For 61 comments, limit 30 and page 2, 60 < 61 gives next=3 and last=3, followed by first=1 and
  // prev=1. If everything fits on page 1, no link is written and the caller leaves the header out.
  if (current * limit < total) add(current + 1, "next");
  if (current * limit < total) add(pages, "last");
  if (current != 1) add(1, "first");
  if (current > 1) add(current - 1, "prev");
  return links;
}

// Every comment of a repository, oldest first (by creation, then id), in pages: ?limit
// (default 30, at most 50) and ?page (from 1), with X-Total-Count and Link as the forge
// sends them.
ServerResponse listRepoComments(Forge::Call& call) {
  const Forge::Repo& repo = requireRepo(call);
  const UpdatedWindow window(call);
  int64_t limit = parseInt(call.query("limit")).value_or(0);
  if (limit <= 0) limit = kDefaultPageSize;
  limit = std::min(limit, kMaxPageSize);
  const int64_t page = std::max<int64_t>(1, parseInt(call.query("page")).value_or(1));
  // Points into the store without copying, which holds because nothing here changes the store and
  // the lock is kept until the answer is built.
  struct Found {
    std::chrono::system_clock::time_point created;
    const Forge::Issue* issue;
    const Forge::Comment* comment;
  };
  std::vector<Found> found;
  for (const auto& [number, issue] : repo.issues) {
    for (const Forge::Comment& c : issue.comments) {
      if (window.holds(c)) {
        // Creation times are cut to whole seconds, so comments made within the same second are
        // ordered by id.
        found.push_back(
            {std::chrono::floor<std::chrono::seconds>(parseRfc3339(c.createdAt).at), &issue, &c});
      }
    }
  }
  // Ids are unique in the store, so no two entries compare equal and the order is the same on each
  // call, although std::sort is not stable.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(a.created, a.comment->id) < std::tie(b.created, b.comment->id);
  });
  const std::string name = call.params.at("repo");
  JsonRecord items = JsonRecord::array();
  const int64_t total = static_cast<int64_t>(found.size());
  // Page 2 with limit 30 covers indexes 30 to 59, or fewer if total ends sooner.
  for (int64_t i = (page - 1) * limit; i < total && i < page * limit; ++i) {
    items.push_back(commentJson(call.store, name, *found[i].issue, *found[i].comment));
  }
  ServerResponse response = Forge::json(200, items);
  if (const std::string links = pageLinks(call, total, limit, page); !links.empty()) {
    response.headers.push_back({"Link", links});
  }
  response.headers.push_back({"X-Total-Count", std::to_string(total)});
  return response;
}

std::pair<Forge::Issue*, Forge::Comment*> requireComment(Forge::Call& call) {
  // Called only for its 404; findComment would report an unknown repository in the same way as an
  // unknown comment.
  requireRepo(call);
  // An id that is not a number is a 404 too, like one that does not exist.
  const std::optional<int64_t> id = parseInt(call.params.at("id"));
  const std::pair<Forge::Issue*, Forge::Comment*> found =
      id ? call.store.findComment(call.params.at("repo"), *id)
         : std::pair<Forge::Issue*, Forge::Comment*>{nullptr, nullptr};
  if (found.second == nullptr) throw Refusal{404, "The target couldn't be found."};
  return found;
}

ServerResponse getComment(Forge::Call& call) {
  const auto [issue, comment] = requireComment(call);
  return Forge::json(200, commentJson(call.store, call.params.at("repo"), *issue, *comment));
}

// Only the author edits here (the forge also lets writers of the repository, which the
// stand-in does not model); "updated_at" of the body, which needs admin rights, is ignored.
ServerResponse patchComment(Forge::Call& call) {
  // An unknown comment is refused first, then a bad body, then a wrong author. The comment is
  // changed only after these checks, so a refused edit leaves it as it was.
  const auto [issue, comment] = requireComment(call);
  const JsonMap body = call.jsonBody();
  // The member has to be present but may be empty, unlike in postComment: an edit can clear a
  // comment.
  if (!body.contains("body")) throw Refusal{422, "[Body]: Required"};
  const std::string text = bodyText(body, "body");
  if (comment->author != call.user) throw Refusal{403, "user should be the comment's poster"};
  comment->body = text;
  // Moves the comment into windows that start after its creation, so a client asking with since
  // sees the edit.
  comment->updatedAt = call.store.now();
  return Forge::json(200, commentJson(call.store, call.params.at("repo"), *issue, *comment));
}

ServerResponse getIssue(Forge::Call& call) {
  return Forge::json(200, issueJson(call.store, call.params.at("repo"), requireIssue(call, false)));
}

ServerResponse createIssue(Forge::Call& call) {
  // Must come first: the store's addIssue uses at(), whose exception for an unknown repository is
  // not a Refusal and would not become a 404.
  requireRepo(call);
  const JsonMap body = call.jsonBody();
  Forge::Issue issue;
  issue.title = bodyText(body, "title");
  issue.body = bodyText(body, "body");
  if (issue.title.empty()) throw Refusal{422, "[Title]: Required"};
  issue.author = call.user;
  const std::string repo = call.params.at("repo");
  return Forge::json(201, issueJson(call.store, repo, call.store.addIssue(repo, issue)));
}

ServerResponse listIssues(Forge::Call& call) {
  const std::string type = call.query("type");
  const std::string state = call.query("state");
  const std::string repo = call.params.at("repo");
  return listPage(
      call,
      [&](const Forge::Issue& i) {
        // A type other than "issues" or "pulls", or none, lists both kinds.
        if (type == "issues" && i.isPull) return false;
        if (type == "pulls" && !i.isPull) return false;
        return stateMatches(state, i);
      },
      [&](const Forge::Issue& i) { return issueJson(call.store, repo, i); });
}

ServerResponse createPull(Forge::Call& call) {
  // Also protects addIssue below, which expects the repository to exist.
  Forge::Repo& repo = requireRepo(call);
  const JsonMap body = call.jsonBody();
  Forge::Issue pull;
  pull.title = bodyText(body, "title");
  pull.body = bodyText(body, "body");
  pull.isPull = true;
  pull.head = bodyText(body, "head");
  pull.base = bodyText(body, "base");
  if (pull.title.empty()) throw Refusal{422, "[Title]: Required"};
  if (pull.head.empty() || pull.base.empty()) throw Refusal{422, "head and base are required"};
  if (pull.head == pull.base) throw Refusal{422, "Invalid PullRequest: There are no changes"};
  // Only an open pull request with the same head and base stands in the way; after it is closed or
  // merged, the same pair can be proposed again.
  for (const auto& [number, other] : repo.issues) {
    if (other.isPull && other.state == "open" && other.head == pull.head &&
        other.base == pull.base) {
      throw Refusal{409, "pull request already exists for these targets"};
    }
  }
  pull.author = call.user;
  const std::string name = call.params.at("repo");
  return Forge::json(201, pullJson(call.store, name, call.store.addIssue(name, pull)));
}

ServerResponse listPulls(Forge::Call& call) {
  const std::string state = call.query("state");
  const std::string repo = call.params.at("repo");
  return listPage(
      call, [&](const Forge::Issue& i) { return i.isPull && stateMatches(state, i); },
      [&](const Forge::Issue& i) { return pullJson(call.store, repo, i); });
}

ServerResponse getPull(Forge::Call& call) {
  return Forge::json(200, pullJson(call.store, call.params.at("repo"), requireIssue(call, true)));
}

ServerResponse mergePull(Forge::Call& call) {
  Forge::Issue& pull = requireIssue(call, true);
  const std::string style = bodyText(call.jsonBody(), "Do");
  static const std::vector<std::string> kStyles = {
      "merge", "rebase", "rebase-merge", "squash", "fast-forward-only", "manually-merged"};
  // The style is checked before the state, so an unknown one is a 422 even on a pull request that
  // is already merged.
  if (std::find(kStyles.begin(), kStyles.end(), style) == kStyles.end()) {
    throw Refusal{422, "[Do]: Not a valid merge style"};
  }
  // A merged pull request is closed as well, so this test has to come before the one for the state
  // to give the right message.
  if (pull.merged) throw Refusal{405, "The PR is already merged"};
  if (pull.state != "open") throw Refusal{405, "The PR is closed"};
  // merged and state change together: a pull request merged here is closed, and editPull then
  // refuses to change its state.
  pull.merged = true;
  pull.mergeStyle = style;
  pull.state = "closed";
  // Success is a 200 with an empty body, so a client must not expect JSON here.
  ServerResponse response;
  response.status = 200;
  return response;
}

ServerResponse editPull(Forge::Call& call) {
  Forge::Issue& pull = requireIssue(call, true);
  const JsonMap body = call.jsonBody();
  const std::string state = bodyText(body, "state");
  // A missing or empty state leaves the current one alone.
  if (!state.empty()) {
    if (state != "open" && state != "closed") throw Refusal{422, "[State]: invalid state"};
    // Refuses even "closed", the state a merged pull request already has.
    if (pull.merged) throw Refusal{409, "cannot change state of a merged pull request"};
    pull.state = state;
  }
  // An empty title is ignored, so a title cannot be cleared; the body can, since there its
  // presence in the request decides.
  if (const std::string title = bodyText(body, "title"); !title.empty()) pull.title = title;
  if (body.contains("body")) pull.body = bodyText(body, "body");
  return Forge::json(201, pullJson(call.store, call.params.at("repo"), pull));
}

// The pattern is kept as the segments splitPath makes of it, ready to be compared one by one with
// those of a request.
struct Route {
  std::string method;
  std::vector<std::string> pattern;
  Forge::Operation operation;
  Forge::Auth auth = Forge::Auth::kToken;
};

// Fills params when the segments fit the pattern.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string>& segments,
             std::map<std::string, std::string>& params) {
  // s runs ahead of the pattern because {repo} takes two segments: "repos/o/r/issues/7" against
  // "repos/{repo}/issues/{n}" gives repo = "o/r" and n = "7".
  size_t s = 0;
  for (const std::string& p : pattern) {
    if (s >= segments.size()) return false;
    if (p == "{repo}") {
      // An owner without a repository name after it does not fit.
      if (s + 1 >= segments.size()) return false;
      params["repo"] = segments[s] + "/" + segments[s + 1];
      s += 2;
    } else if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      params[p.substr(1, p.size() - 2)] = segments[s++];
    } else if (p == segments[s]) {
      ++s;
    } else {
      return false;
    }
  }
  // Segments left over mean that the path is longer than the pattern. After a false result params
  // may hold some entries already.
  return s == segments.size();
}

}  // namespace

// serve holds mu for the whole of an operation. Operations must therefore work through call.store;
// Forge's own methods, such as addIssue or issue, lock the same non-recursive mutex and would
// deadlock.
struct Forge::State {
  mutable std::mutex mu;
  Store store;
  std::vector<Route> routes;
  std::vector<Request> requests;

  ServerResponse serve(const ServerRequest& request);
};

ServerResponse Forge::State::serve(const ServerRequest& request) {
  const std::string_view target = request.target;
  const size_t q = target.find('?');
  // Without a "?" q is npos and the whole target is the path. This is the text as sent, escapes
  // included, while the routes are matched against the decoded path.
  const std::string rawPath(target.substr(0, q));
  std::lock_guard lock(mu);
  // Recorded before routing and the token check, so tests can see refused requests as well.
  requests.push_back(
      {request.method, rawPath, std::string(request.rawQuery), request.headers, request.body});
  if (!request.path.starts_with(kApiPrefix)) return error(404, "not found");

  // Segments of the decoded path: an escaped "/" would split too, which no test needs.
  const std::vector<std::string> segments = splitPath(request.path.substr(kApiPrefix.size()));
  const Route* found = nullptr;
  bool pathKnown = false;
  std::map<std::string, std::string> params;
  // The first route that fits both path and method wins. One that fits the path alone only sets
  // pathKnown, which makes the final answer a 405 and not a 404.
  for (const Route& route : routes) {
    // Fresh for each route, because a pattern that fails halfway leaves parameters behind.
    std::map<std::string, std::string> candidate;
    if (!matches(route.pattern, segments, candidate)) continue;
    pathKnown = true;
    if (route.method == request.method) {
      found = &route;
      params = std::move(candidate);
      break;
    }
  }
  if (found == nullptr)
    return pathKnown ? error(405, "method not allowed") : error(404, "not found");

  // Stays empty for a route that needs no token, so its operation must not take the user for a
  // known one.
  std::string login;
  if (found->auth == Auth::kToken) {
    const std::string auth = request.header("Authorization");
    // The scheme must be spelled "token " exactly; its 6 characters are cut off and the rest is
    // looked up. Another scheme is a 401, like an unknown token.
    const auto user =
        auth.starts_with("token ") ? store.users.find(auth.substr(6)) : store.users.end();
    if (user == store.users.end()) return error(401, "token is required");
    login = user->second;
  }

  Call call{request, std::move(params), login, store};
  // Only a Refusal becomes an answer here; other exceptions pass through to the caller.
  try {
    return found->operation(call);
  } catch (const Refusal& refusal) {
    return error(refusal.status, refusal.message);
  }
}

// Uses find so that asking for an unknown repository does not create it.
Forge::Repo* Forge::Store::repo(const std::string& fullName) {
  const auto it = repos.find(fullName);
  return it == repos.end() ? nullptr : &it->second;
}

// The repository must exist, or at() throws std::out_of_range. The caller must hold the lock.
Forge::Issue& Forge::Store::addIssue(const std::string& fullName, Issue issue) {
  Repo& r = repos.at(fullName);
  // Numbers start after lastNumber, run per repository and are shared by issues and pull requests;
  // a number set by the caller is overwritten.
  issue.number = ++r.lastNumber;
  // A time given by the caller is kept, which lets a test place an issue in the past.
  if (issue.createdAt.empty()) issue.createdAt = now();
  return r.issues[issue.number] = std::move(issue);
}

std::pair<Forge::Issue*, Forge::Comment*> Forge::Store::findComment(const std::string& fullName,
                                                                    int64_t id) {
  // Looks through one repository only: an id that belongs to a comment elsewhere is not found,
  // although ids are unique across the store.
  Repo* r = repo(fullName);
  if (r == nullptr) return {nullptr, nullptr};
  for (auto& [number, issue] : r->issues) {
    for (Comment& c : issue.comments) {
      if (c.id == id) return {&issue, &c};
    }
  }
  return {nullptr, nullptr};
}

Forge::Comment& Forge::Store::addComment(const std::string&, Issue& issue, Comment comment) {
  // Counted over the whole store and not per repository, so comment ids rise in the order of
  // adding.
  comment.id = ++lastCommentId;
  if (comment.createdAt.empty()) comment.createdAt = now();
  return issue.comments.emplace_back(std::move(comment));
}

// baseUrl is set at the end of Forge's constructor, so the result is complete only after that.
std::string Forge::Store::htmlUrl(const std::string& fullName, const Issue& issue) const {
  return baseUrl + "/" + fullName + (issue.isPull ? "/pulls/" : "/issues/") +
         std::to_string(issue.number);
}

JsonMap Forge::Call::jsonBody() const {
  JsonMap body;
  try {
    body = parseJson(request.body);
  } catch (const Error& e) {
    // Text that is not JSON is a 400, while valid JSON that is not an object, such as a list, is a
    // 422.
    throw Refusal{400, e.what()};
  }
  if (!body.is_object()) throw Refusal{422, "the request body must be a JSON object"};
  return body;
}

std::string Forge::Call::query(std::string_view name) const { return request.queryParam(name); }

bool Forge::Request::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const net::HttpHeader& h) { return net::headerNameEquals(h.name, name); });
}

std::string Forge::Request::header(std::string_view name) const {
  return net::headerValue(headers, name);
}

Forge::Forge() : Forge(Options()) {}

// tls_ is read here, before the constructor's body moves options.tls away, and url() relies on it
// later.
Forge::Forge(Options options) : state_(std::make_shared<State>()), tls_(options.tls.has_value()) {
  state_->store.now = localNowText;
  // handle() puts a route in front of those before it, so the last entry is tried first. Without
  // that, "issues/comments" would be taken by "issues/{n}" with n = "comments" and end in a 404.
  const std::pair<const char*, const char*> builtIn[] = {
      {"POST", "repos/{repo}/issues/{n}/comments"},
      {"GET", "repos/{repo}/issues/{n}/comments"},
      {"GET", "repos/{repo}/issues/{n}"},
      {"POST", "repos/{repo}/issues"},
      {"GET", "repos/{repo}/issues"},
      {"POST", "repos/{repo}/pulls"},
      {"GET", "repos/{repo}/pulls"},
      {"GET", "repos/{repo}/pulls/{n}"},
      {"POST", "repos/{repo}/pulls/{n}/merge"},
      {"PATCH", "repos/{repo}/pulls/{n}"},
      // After "issues/{n}", so that they are tried before it.
      {"GET", "repos/{repo}/issues/comments"},
      {"GET", "repos/{repo}/issues/comments/{id}"},
      {"PATCH", "repos/{repo}/issues/comments/{id}"},
  };
  // Paired with builtIn by position: a new route needs its operation at the same index in this
  // list.
  const Operation operations[] = {
      postComment, listComments, getIssue, createIssue,      listIssues, createPull,  listPulls,
      getPull,     mergePull,    editPull, listRepoComments, getComment, patchComment};
  for (size_t i = 0; i < std::size(builtIn); ++i) {
    handle(builtIn[i].first, builtIn[i].second, operations[i]);
  }

  net::Router router;
  // Captures the State and not this, so the handler does not depend on the Forge object itself.
  router.fallback([state = state_](const ServerRequest& request) {
    return logServed(request, state->serve(request));
  });
  net::HttpServerOptions serverOptions;
  serverOptions.port = options.port;
  serverOptions.tls = std::move(options.tls);
  server_ = std::make_unique<net::HttpServer>(std::move(router), std::move(serverOptions));
  // start() returns the port that host() puts into the address, so baseUrl can be set only after
  // it.
  port_ = server_->start();
  std::lock_guard lock(state_->mu);
  state_->store.baseUrl = url();
}

Forge::~Forge() { server_->stop(); }

std::string Forge::url() const { return (tls_ ? "https://" : "http://") + host(); }

std::string Forge::host() const { return "127.0.0.1:" + std::to_string(port_); }

void Forge::addUser(const std::string& token, const std::string& login) {
  std::lock_guard lock(state_->mu);
  // Keyed by token: one login can have several tokens, and adding a token again gives it to the
  // new login.
  state_->store.users[token] = login;
}

void Forge::addRepo(const std::string& fullName) {
  std::lock_guard lock(state_->mu);
  // try_emplace leaves a repository that already exists untouched, with its issues.
  state_->store.repos.try_emplace(fullName);
}

int64_t Forge::addIssue(const std::string& fullName, Issue issue) {
  std::lock_guard lock(state_->mu);
  return state_->store.addIssue(fullName, std::move(issue)).number;
}

int64_t Forge::addComment(const std::string& fullName, int64_t number, Comment comment) {
  std::lock_guard lock(state_->mu);
  // Unlike a request, which would get a 404, an unknown repository or number throws
  // std::out_of_range here.
  Issue& issue = state_->store.repos.at(fullName).issues.at(number);
  return state_->store.addComment(fullName, issue, std::move(comment)).id;
}

// Edits without the author check that patchComment makes, and reports an unknown comment by
// returning false.
bool Forge::editComment(const std::string& fullName, int64_t id, const std::string& body) {
  std::lock_guard lock(state_->mu);
  Comment* comment = state_->store.findComment(fullName, id).second;
  if (comment == nullptr) return false;
  comment->body = body;
  comment->updatedAt = state_->store.now();
  return true;
}

void Forge::setClock(std::function<std::string()> now) {
  std::lock_guard lock(state_->mu);
  // The clock is called with the mutex held, so it must not call Forge's locking methods.
  state_->store.now = std::move(now);
}

std::optional<Forge::Issue> Forge::issue(const std::string& fullName, int64_t number) const {
  std::lock_guard lock(state_->mu);
  const auto repo = state_->store.repos.find(fullName);
  if (repo == state_->store.repos.end()) return std::nullopt;
  const auto it = repo->second.issues.find(number);
  if (it == repo->second.issues.end()) return std::nullopt;
  // A copy, so changes made by later requests do not show in it.
  return it->second;
}

std::vector<Forge::Request> Forge::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

// Goes to the front, so a route added later takes over from a built-in one with the same method
// and pattern. The pattern has no leading slash, as that would add an empty first segment.
void Forge::handle(std::string method, std::string pattern, Operation operation, Auth auth) {
  std::lock_guard lock(state_->mu);
  state_->routes.insert(state_->routes.begin(),
                        {std::move(method), splitPath(pattern), std::move(operation), auth});
}

ServerResponse Forge::json(int status, const JsonRecord& value) {
  ServerResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json;charset=utf-8"});
  response.body = toJson(value) + "\n";
  return response;
}

ServerResponse Forge::error(int status, std::string_view message) {
  return json(status, JsonRecord{{"message", message}});
}

// `vorna-standins forge [--plain | --cert F --key F] [--port N] [--user TOKEN=LOGIN]...
// [--repo OWNER/NAME]... [--admin LOGIN]... [--permission OWNER/NAME:LOGIN=PERMISSION]...`:
// the forge with everything the tests use of it (the admin API, collaborator permissions,
// Actions), so that provisioning and permission checks can be rehearsed against it.
int forgeMain(const std::vector<std::string>& args) {
  return runStandin("forge", [&](std::shared_ptr<void>& keep) {
    const StandinArgs parsed(
        args, {"--plain"},
        {"--cert", "--key", "--port", "--user", "--repo", "--admin", "--permission"});
    // forge is declared first because the other three are constructed from it; members are
    // destroyed in reverse, so it also goes last.
    struct Whole {
      explicit Whole(ListenOptions listen, std::set<std::string> admins)
          : forge(std::move(listen)),
            admin(forge, std::move(admins)),
            permissions(forge),
            actions(forge) {}
      Forge forge;
      ForgeAdmin admin;
      ForgePermissions permissions;
      ForgeActions actions;
    };
    const std::vector<std::string> admins = parsed.values("--admin");
    auto whole = std::make_shared<Whole>(parsed.listen(),
                                         std::set<std::string>(admins.begin(), admins.end()));
    for (const std::string& user : parsed.values("--user")) {
      const auto [token, login] = StandinArgs::split(user, "--user", "TOKEN=LOGIN");
      whole->forge.addUser(token, login);
    }
    for (const std::string& repo : parsed.values("--repo")) whole->forge.addRepo(repo);
    for (const std::string& grant : parsed.values("--permission")) {
      const auto [who, permission] =
          StandinArgs::split(grant, "--permission", "OWNER/NAME:LOGIN=PERMISSION");
      // Splits at the last colon: "o/r:ann=write" gives who = "o/r:ann", then the repository "o/r"
      // and the login "ann".
      const size_t colon = who.rfind(':');
      if (colon == std::string::npos) {
        throw Error("--permission takes OWNER/NAME:LOGIN=PERMISSION");
      }
      whole->permissions.set(who.substr(0, colon), who.substr(colon + 1), permission);
    }
    // Passes ownership to the caller. Without it the last reference would go when the lambda
    // returns, and Forge's destructor would stop the server. The void pointer still destroys a
    // Whole correctly, since shared_ptr remembers its deleter.
    keep = whole;
    return whole->forge.url();
  });
}

}  // namespace vorna::standins
