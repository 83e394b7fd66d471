#include "forge/issue_api.h"

#include <fmt/format.h>

#include "base/json.h"
#include "forge/forgejo_client.h"

namespace vorna::forge {

std::string commentsPath(std::string_view repo, int64_t number) {
  return fmt::format("repos/{}/issues/{}/comments?limit=50", repo, number);
}

int64_t postCommentTo(std::string_view baseUrl, std::string_view repo, int64_t number,
                      std::string_view body, std::string_view token) {
  const ForgejoClient client(baseUrl, std::string(token));
  const ForgejoReply reply = client.doRequest(
      "POST", fmt::format("repos/{}/issues/{}/comments", repo, number), commentRequestBody(body));
  return decodeReply(reply.body, decodeComment).id;
}

IssueResponse getIssue(std::string_view baseUrl, std::string_view repo, int64_t number,
                       std::string_view token) {
  const ForgejoClient client(baseUrl, std::string(token));
  const ForgejoReply reply =
      client.doRequest("GET", fmt::format("repos/{}/issues/{}", repo, number));
  return decodeReply(reply.body, decodeIssue);
}

std::vector<IssueComment> getIssueComments(std::string_view baseUrl, std::string_view repo,
                                           int64_t number, std::string_view token) {
  const ForgejoClient client(baseUrl, std::string(token));
  return decodeReply(client.doRequest("GET", commentsPath(repo, number)).body, decodeComments);
}

IssueResponse createIssue(std::string_view baseUrl, std::string_view repo, std::string_view title,
                          std::string_view body, std::string_view token) {
  const ForgejoClient client(baseUrl, std::string(token));
  const std::string request = toJson(JsonMap{{"body", body}, {"title", title}});
  const ForgejoReply reply =
      client.doRequest("POST", fmt::format("repos/{}/issues", repo), request);
  return decodeReply(reply.body, decodeIssue);
}

std::vector<IssueResponse> listIssues(std::string_view baseUrl, std::string_view repo,
                                      std::string_view state, std::string_view token) {
  const ForgejoClient client(baseUrl, std::string(token));
  const ForgejoReply reply = client.doRequest(
      "GET", fmt::format("repos/{}/issues?type=issues&state={}&limit=50", repo, state));
  return decodeReply(reply.body, decodeIssues);
}

}  // namespace vorna::forge
