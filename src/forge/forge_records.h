#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/rfc3339.h"

// Records read from the forge's issue and pull-request operations (other keys are ignored).
// The decoders throw vorna::Error when the text is not JSON or a member has the wrong type;
// callers wrap that as "parsing response: ...". A missing or null member reads as empty.
namespace vorna::forge {

struct ForgeUser {
  std::string login;
};

struct IssueResponse {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  ForgeUser user;
  Timestamp createdAt;  // keeps the offset the server sent
  std::string htmlUrl;
};

struct IssueComment {
  int64_t id = 0;
  std::string body;
  ForgeUser user;
  Timestamp createdAt;
};

// The conversation of a pull request is the comment list of its issue.
using PullRequestComment = IssueComment;

struct BranchRef {
  std::string ref;
};

struct PullRequest {
  int64_t number = 0;
  std::string title;
  std::string state;
  std::string body;
  std::string htmlUrl;
  ForgeUser user;
  BranchRef head;
  BranchRef base;
  Timestamp createdAt;
};

IssueResponse decodeIssue(std::string_view json);
std::vector<IssueResponse> decodeIssues(std::string_view json);  // null reads as empty
IssueComment decodeComment(std::string_view json);
std::vector<IssueComment> decodeComments(std::string_view json);
PullRequest decodePullRequest(std::string_view json);
std::vector<PullRequest> decodePullRequests(std::string_view json);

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

// The records of a JSON array, each read by `from`; null is an empty list, anything else
// fails with "expected a JSON array, got <type>".
template <typename Record>
std::vector<Record> jsonArrayOf(const JsonMap& value, Record (*from)(const JsonMap&)) {
  std::vector<Record> records;
  if (value.is_null()) return records;
  if (!value.is_array()) {
    throw Error(std::string("expected a JSON array, got ") + value.type_name());
  }
  records.reserve(value.size());
  for (const JsonMap& item : value) records.push_back(from(item));
  return records;
}

}  // namespace vorna::forge
