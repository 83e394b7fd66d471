/*
 * Turns the forge's JSON replies into issue, comment and pull-request records. The public decode
 * functions parse the text and hand it to one converter per record type, directly for a single
 * record or through listFrom for an array. Converters read only the members they name, so further
 * members in a reply are ignored, while a nested member of the wrong type is an error.
 */
#include "forge/forge_records.h"

#include "base/error.h"
#include "base/json.h"

namespace vorna::forge {
namespace {

// A member holding an object, or null when it is missing or null.
const JsonMap* objectField(const JsonMap& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    throw Error(std::string("field \"") + key + "\": expected an object, got " + it->type_name());
  }
  // Points into the given object, so it is valid only as long as that object is.
  return &*it;
}

// For key "user" and inner "login", {"user":{"login":"ann"}} gives "ann" and {"user":null} gives
// an empty text, but {"user":"ann"} throws because a string is not an object.
std::string nestedString(const JsonMap& object, const char* key, const char* inner) {
  const JsonMap* nested = objectField(object, key);
  return nested == nullptr ? std::string() : jsonStringField(*nested, inner);
}

// A missing or null time is the zero time; an empty text is no time at all (an error).
Timestamp timeField(const JsonMap& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  return parseRfc3339(jsonStringField(object, key));
}

IssueResponse issueFrom(const JsonMap& o) {
  // A JSON null yields a record with its default values instead of an error.
  if (o.is_null()) return {};
  // Designated initializers must follow the order in which the struct declares its members, so a
  // reordering there has to be repeated here.
  return {.number = jsonIntField(o, "number"),
          .title = jsonStringField(o, "title"),
          .state = jsonStringField(o, "state"),
          .body = jsonStringField(o, "body"),
          .user = {nestedString(o, "user", "login")},
          .createdAt = timeField(o, "created_at"),
          .htmlUrl = jsonStringField(o, "html_url")};
}

IssueComment commentFrom(const JsonMap& o) {
  if (o.is_null()) return {};
  return {.id = jsonIntField(o, "id"),
          .body = jsonStringField(o, "body"),
          .user = {nestedString(o, "user", "login")},
          .createdAt = timeField(o, "created_at")};
}

PullRequest pullRequestFrom(const JsonMap& o) {
  if (o.is_null()) return {};
  return {.number = jsonIntField(o, "number"),
          .title = jsonStringField(o, "title"),
          .state = jsonStringField(o, "state"),
          .body = jsonStringField(o, "body"),
          .htmlUrl = jsonStringField(o, "html_url"),
          .user = {nestedString(o, "user", "login")},
          .head = {nestedString(o, "head", "ref")},
          .base = {nestedString(o, "base", "ref")},
          .createdAt = timeField(o, "created_at")};
}

// Record is deduced from the converter passed in, so issueFrom gives a vector of IssueResponse
// with no type named at the call.
template <typename Record>
std::vector<Record> listFrom(std::string_view json, Record (*from)(const JsonMap&)) {
  return jsonArrayOf(parseJson(json), from);
}

}  // namespace

IssueResponse decodeIssue(std::string_view json) { return issueFrom(parseJson(json)); }

std::vector<IssueResponse> decodeIssues(std::string_view json) { return listFrom(json, issueFrom); }

IssueComment decodeComment(std::string_view json) { return commentFrom(parseJson(json)); }

std::vector<IssueComment> decodeComments(std::string_view json) {
  return listFrom(json, commentFrom);
}

PullRequest decodePullRequest(std::string_view json) { return pullRequestFrom(parseJson(json)); }

std::vector<PullRequest> decodePullRequests(std::string_view json) {
  return listFrom(json, pullRequestFrom);
}

}  // namespace vorna::forge
