#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_records.h"
#include "forge/forgejo_client.h"

// The forge's issue and comment operations, over a ForgejoClient; the repository and numbers go
// into the path unescaped. Forge and transport errors come back unchanged; a reply that is not
// the expected JSON throws "parsing response: <cause>".
namespace vorna::forge {

// POST repos/<repo>/issues/<number>/comments; the new comment's id.
int64_t postCommentTo(const ForgejoClient& forge, std::string_view repo, int64_t number,
                      std::string_view body);

// GET repos/<repo>/issues/<number>.
IssueResponse getIssue(const ForgejoClient& forge, std::string_view repo, int64_t number);

// GET repos/<repo>/issues/<number>/comments: the first 50 (the forge sends them all).
std::vector<IssueComment> getIssueComments(const ForgejoClient& forge, std::string_view repo,
                                           int64_t number);

// POST repos/<repo>/issues with {"body", "title"}.
IssueResponse createIssue(const ForgejoClient& forge, std::string_view repo, std::string_view title,
                          std::string_view body);

// GET repos/<repo>/issues?type=issues&state=<state>&limit=50 (state placed unchecked).
std::vector<IssueResponse> listIssues(const ForgejoClient& forge, std::string_view repo,
                                      std::string_view state);

// The path of an issue's (or pull request's) comment list: all of them, in one answer.
std::string commentsPath(std::string_view repo, int64_t number);

// Comments shown of an issue or pull request: the first ones.
inline constexpr size_t kCommentsShown = 50;
std::vector<IssueComment> firstComments(std::vector<IssueComment> comments);

// Posts a comment on an issue or pull request (they share the path) exactly as the
// dispatcher's acknowledgements need it: POST "<base URL>/api/v1/repos/<repo>/issues/<number>/
// comments" with {"body": text}, Content-Type and Authorization only. Returns the reply of a
// status below 300, else throws "Forgejo returned HTTP %d: %s" (reply text trimmed); transport
// failures come back unchanged.
net::HttpResponse postIssueComment(const ForgejoClient& forge, std::string_view repo,
                                   int64_t number, std::string_view text);

}  // namespace vorna::forge
