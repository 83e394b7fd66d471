/*
 * Turns issue and comment operations into REST calls: a path under repos/ is built, sent through
 * the ForgejoClient and the JSON reply decoded into records. No state is kept between calls. The
 * pull request commands reuse the comment path and the cut to the first comments.
 */
#include "forge/issue_api.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vorna::forge {
namespace {

std::string issuePath(std::string_view repo, int64_t number) {
  return fmt::format("repos/{}/issues/{}", repo, number);
}

}  // namespace

std::string commentsPath(std::string_view repo, int64_t number) {
  // The forge takes no limit or page here and sends every comment.
  return issuePath(repo, number) + "/comments";
}

// Taking the vector by value lets a temporary be moved in and cut in place: 73 comments become the
// first 50, while 50 or fewer stay as they are.
std::vector<IssueComment> firstComments(std::vector<IssueComment> comments) {
  if (comments.size() > kCommentsShown) comments.resize(kCommentsShown);
  return comments;
}

int64_t postCommentTo(const ForgejoClient& forge, std::string_view repo, int64_t number,
                      std::string_view body) {
  const ForgejoReply reply =
      forge.doRequest("POST", issuePath(repo, number) + "/comments", commentRequestBody(body));
  // A decoding error comes after the forge has answered the POST, so it does not mean that no
  // comment was created.
  return decodeReply(reply.body, decodeComment).id;
}

IssueResponse getIssue(const ForgejoClient& forge, std::string_view repo, int64_t number) {
  return decodeReply(forge.doRequest("GET", issuePath(repo, number)).body, decodeIssue);
}

std::vector<IssueComment> getIssueComments(const ForgejoClient& forge, std::string_view repo,
                                           int64_t number) {
  return firstComments(
      decodeReply(forge.doRequest("GET", commentsPath(repo, number)).body, decodeComments));
}

IssueResponse createIssue(const ForgejoClient& forge, std::string_view repo, std::string_view title,
                          std::string_view body) {
  const std::string request = toJson(JsonMap{{"body", body}, {"title", title}});
  const ForgejoReply reply = forge.doRequest("POST", fmt::format("repos/{}/issues", repo), request);
  return decodeReply(reply.body, decodeIssue);
}

std::vector<IssueResponse> listIssues(const ForgejoClient& forge, std::string_view repo,
                                      std::string_view state) {
  // Forgejo counts pull requests as issues, so type=issues is what keeps them out of the list. One
  // page is requested and no other follows.
  const ForgejoReply reply = forge.doRequest(
      "GET", fmt::format("repos/{}/issues?type=issues&state={}&limit=50", repo, state));
  return decodeReply(reply.body, decodeIssues);
}

net::HttpResponse postIssueComment(const ForgejoClient& forge, std::string_view repo,
                                   int64_t number, std::string_view text) {
  // Built by hand instead of through doRequest, and the reply is returned undecoded, so the caller
  // gets it even when its body is not JSON.
  const net::HttpRequest request =
      net::jsonRequest("POST", forge.apiUrl(issuePath(repo, number) + "/comments"),
                       commentRequestBody(text), {forge.authorization()});
  return forge.sendChecked(request);
}

}  // namespace vorna::forge
