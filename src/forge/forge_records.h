#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

// Records read from the forge's issue and pull-request operations (other keys are ignored).
// The decoders throw vorna::Error when the text is not JSON or a member has the wrong type;
// callers wrap that as "parsing response: ...". A missing or null member reads as empty.
namespace vorna::forge {

struct forgeUser {
  std::string Login;
};

struct issueResponse {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  forgeUser User;
  Timestamp CreatedAt;  // keeps the offset the server sent
  std::string HTMLURL;
};

struct issueComment {
  int64_t ID = 0;
  std::string Body;
  forgeUser User;
  Timestamp CreatedAt;
};

// The conversation of a pull request is the comment list of its issue.
using pullRequestComment = issueComment;

struct branchRef {
  std::string Ref;
};

struct pullRequest {
  int64_t Number = 0;
  std::string Title;
  std::string State;
  std::string Body;
  std::string HTMLURL;
  forgeUser User;
  branchRef Head;
  branchRef Base;
  Timestamp CreatedAt;
};

issueResponse decodeIssue(std::string_view json);
std::vector<issueResponse> decodeIssues(std::string_view json);  // null reads as empty
issueComment decodeComment(std::string_view json);
std::vector<issueComment> decodeComments(std::string_view json);
pullRequest decodePullRequest(std::string_view json);
std::vector<pullRequest> decodePullRequests(std::string_view json);

// Decodes a reply, a failure becoming "<context>: <cause>".
template <typename Decode>
auto decodeReply(std::string_view body, Decode decode,
                 std::string_view context = "parsing response") {
  try {
    return decode(body);
  } catch (const Error& e) {
    throw wrap(context, e);
  }
}

}  // namespace vorna::forge
