#pragma once

#include <string>
#include <vector>

#include "forge/forge_records.h"

// What the issue and pull-request commands print: Markdown-like views, fixed-width tables
// (widths counted in characters, long titles cut at a character boundary) and JSON arrays
// (two-blank indentation, final newline). Dates are shown in the offset the server sent.
namespace vorna::forge {

// "# #<n> <title> (<state>)", "@<login> · <date> · <url>", then the body or "_(no body)_".
std::string renderIssue(const IssueResponse& issue);

// "# #<n> <title> (<state>)", "@<login> · <head> → <base> · <url>", then the body.
std::string renderPullRequest(const PullRequest& pr);

// Each comment as "\n---\n**@<login>** · <yyyy-mm-dd hh:mm>\n\n<body>\n", in the order given.
std::string renderComments(const std::vector<IssueComment>& comments);

// INDEX, STATE, TITLE (50), AUTHOR; "No issues found." when empty.
std::string renderIssueTable(const std::vector<IssueResponse>& issues);

// INDEX, STATE, TITLE (40), URL; "No pull requests found." when empty.
std::string renderPullRequestTable(const std::vector<PullRequest>& prs);

// Arrays of jsonIssue {number, title, state, author, created_at, url} and jsonPR {number,
// title, state, author, head, base, created_at, url}; "[]" when empty.
std::string renderIssuesJson(const std::vector<IssueResponse>& issues);
std::string renderPullRequestsJson(const std::vector<PullRequest>& prs);

}  // namespace vorna::forge
