#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/forge_records.h"

// The forge's issue and comment operations used by the issue and comment commands. Each call
// goes through a fresh ForgejoClient (base URL, token, 15-second client); the repository and
// numbers go into the path unescaped. Forge and transport errors come back unchanged; a reply
// that is not the expected JSON throws "parsing response: <cause>".
namespace vorna::forge {

// POST repos/<repo>/issues/<number>/comments; the new comment's id.
int64_t postCommentTo(std::string_view baseUrl, std::string_view repo, int64_t number,
                      std::string_view body, std::string_view token);

// GET repos/<repo>/issues/<number>.
IssueResponse getIssue(std::string_view baseUrl, std::string_view repo, int64_t number,
                       std::string_view token);

// GET repos/<repo>/issues/<number>/comments?limit=50: the first page, at most 50.
std::vector<IssueComment> getIssueComments(std::string_view baseUrl, std::string_view repo,
                                           int64_t number, std::string_view token);

// POST repos/<repo>/issues with {"body", "title"}.
IssueResponse createIssue(std::string_view baseUrl, std::string_view repo, std::string_view title,
                          std::string_view body, std::string_view token);

// GET repos/<repo>/issues?type=issues&state=<state>&limit=50 (state placed unchecked).
std::vector<IssueResponse> listIssues(std::string_view baseUrl, std::string_view repo,
                                      std::string_view state, std::string_view token);

// The path of an issue's (or pull request's) comment list, first page of 50.
std::string commentsPath(std::string_view repo, int64_t number);

}  // namespace vorna::forge
