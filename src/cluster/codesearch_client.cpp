/*
 * Sends the two calls of the code-search service and turns the JSON replies into plain structs.
 * Each call goes through exchange, which adds the key and checks the status, and its body then
 * through decoded, which marks parse failures as such. Decoding runs from the outside in: reply,
 * file, chunk, match range. The client keeps nothing between calls; the paging state is local to
 * the repository listing.
 */
#include "cluster/codesearch_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "cluster/search_decode.h"
#include "net/http_call.h"

namespace vorna::cluster {
namespace {

constexpr net::StatusRule kSourcebotStatus{.who = "Sourcebot", .limit = 300};

SourcebotChunk decodeChunk(const JsonMap& value) {
  SourcebotChunk chunk;
  chunk.content = jsonStringField(value, "content");
  chunk.contentStartLine = jsonIntField(jsonObjectField(value, "contentStart"), "lineNumber");
  // The service's order is kept, not sorted, because the printed label of a chunk comes from its
  // first entry.
  for (const JsonMap& range : jsonObjectsField(value, "matchRanges")) {
    chunk.matchStartLines.push_back(jsonIntField(jsonObjectField(range, "start"), "lineNumber"));
  }
  return chunk;
}

SourcebotFile decodeFile(const JsonMap& value) {
  SourcebotFile file;
  file.fileName = jsonStringField(jsonObjectField(value, "fileName"), "text");
  file.repository = jsonStringField(value, "repository");
  file.language = jsonStringField(value, "language");
  file.webUrl = jsonStringField(value, "webUrl");
  // A null list is accepted and leaves the branches empty. The element type is checked here so
  // that a wrong one fails as an Error, the type that decoded catches.
  for (const JsonMap& branch : jsonArrayField(value, "branches")) {
    if (!branch.is_string()) throw Error("field \"branches\": expected strings");
    file.branches.push_back(branch.get<std::string>());
  }
  for (const JsonMap& chunk : jsonObjectsField(value, "chunks")) {
    file.chunks.push_back(decodeChunk(chunk));
  }
  return file;
}

SourcebotSearchResponse decodeSearchResponse(const std::string& body) {
  const JsonMap value = parseJson(body);
  SourcebotSearchResponse response;
  for (const JsonMap& file : jsonObjectsField(value, "files")) {
    response.files.push_back(decodeFile(file));
  }
  response.isSearchExhaustive = jsonBoolField(value, "isSearchExhaustive");
  const JsonMap& stats = jsonObjectField(value, "stats");
  // Filled by position: all four members are int64_t, so a changed order would still compile and
  // swap the counts silently.
  response.stats = {jsonIntField(stats, "totalMatchCount"), jsonIntField(stats, "actualMatchCount"),
                    jsonIntField(stats, "fileCount"), jsonIntField(stats, "duration")};
  return response;
}

std::vector<SourcebotRepo> decodeRepos(const std::string& body) {
  const JsonMap value = parseJson(body);
  // A bare null counts as an empty list; an object or a scalar is refused with its JSON type in
  // the message.
  if (!value.is_array() && !value.is_null()) {
    throw Error(std::string("expected a list of repositories, got ") + value.type_name());
  }
  std::vector<SourcebotRepo> repos;
  for (const JsonMap& repo : jsonObjects(value, "repos")) {
    repos.push_back({jsonIntField(repo, "repoId"), jsonStringField(repo, "repoName"),
                     jsonStringField(repo, "repoDisplayName"),
                     jsonStringField(repo, "codeHostType"), jsonStringField(repo, "webUrl"),
                     jsonStringField(repo, "indexedAt")});
  }
  return repos;
}

template <typename Decode>
auto decoded(const std::string& body, Decode decode) {
  try {
    return decode(body);
  } catch (const Error& e) {
    throw wrap("parsing response", e);
  }
}

}  // namespace

std::string encodeSourcebotSearchRequest(const SourcebotSearchRequest& request) {
  JsonRecord body{{"query", request.query}, {"matches", request.matches}};
  // Only 0 is left out; a negative value such as -1 is sent as it stands.
  if (request.contextLines != 0) body["contextLines"] = request.contextLines;
  return toJson(body);
}

SourcebotClient::SourcebotClient(net::HttpDoer& http, std::string baseUrl, std::string token)
    : http_(http), baseUrl_(std::move(baseUrl)), token_(std::move(token)) {}

// The request is taken by value, so the key header is added to this call's own copy.
net::HttpResponse SourcebotClient::exchange(net::HttpRequest request) const {
  request.headers.push_back({"X-Sourcebot-Api-Key", token_});
  return net::sendChecked(http_, request, kSourcebotStatus);
}

SourcebotRepoList SourcebotClient::sourcebotListRepos() const {
  SourcebotRepoList list;
  std::set<int64_t> seen;
  std::optional<int64_t> total;
  for (int page = 1; page <= kSourcebotMaxRepoPages; ++page) {
    const net::HttpResponse response = exchange(net::jsonRequest(
        "GET",
        fmt::format("{}/api/repos?page={}&perPage={}", baseUrl_, page, kSourcebotReposPerPage),
        std::nullopt));
    if (const std::string count = response.header("X-Total-Count"); !count.empty()) {
      // The header counts only if its whole text is a number of 0 or more. Text such as "12x", or
      // a value too large for 64 bits, leaves the total from an earlier page in place.
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), value);
      if (ec == std::errc() && end == count.data() + count.size() && value >= 0) total = value;
    }
    const std::vector<SourcebotRepo> batch = decoded(response.body, decodeRepos);
    bool fresh = false;
    for (const SourcebotRepo& repo : batch) {
      // Repeats are dropped by repoId. If the service ignores `page`, the second reply adds
      // nothing, `fresh` stays false and the loop ends.
      if (!seen.insert(repo.repoId).second) continue;
      fresh = true;
      list.repos.push_back(repo);
    }
    const auto listed = static_cast<int64_t>(list.repos.size());
    // The page is measured with its repeats, so a full page with some known entries does not end
    // the list; the total is compared with the distinct ones.
    if (!fresh || static_cast<int64_t>(batch.size()) < kSourcebotReposPerPage ||
        (total && listed >= *total)) {
      return list;
    }
  }
  // Reached only after the last permitted page, with the list still unfinished: 25000 announced
  // and 10000 read gives 15000.
  const auto listed = static_cast<int64_t>(list.repos.size());
  list.notListed = total ? std::max<int64_t>(*total - listed, 0) : -1;
  return list;
}

SourcebotSearchResponse SourcebotClient::sourcebotSearch(
    const SourcebotSearchRequest& request) const {
  const net::HttpResponse response = exchange(
      net::jsonRequest("POST", baseUrl_ + "/api/search", encodeSourcebotSearchRequest(request)));
  return decoded(response.body, decodeSearchResponse);
}

}  // namespace vorna::cluster
