#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http_client.h"

// The code-search service's API: GET /api/repos (paged) and POST /api/search, both with the header
// X-Sourcebot-Api-Key. Members of the replies that are not listed here are ignored.
namespace vorna::cluster {

// Time-out of each request to the service.
inline constexpr std::chrono::seconds kSourcebotTimeout{15};

struct SourcebotSearchRequest {
  std::string query{};
  int64_t matches = 0;       // the most matches over all files; always sent
  int64_t contextLines = 0;  // left out of the body when 0
};

struct SourcebotChunk {
  std::string content{};
  int64_t contentStartLine = 0;
  std::vector<int64_t> matchStartLines{};  // start.lineNumber of each match range
};

struct SourcebotFile {
  std::string fileName{};
  std::string repository{};
  std::string language{};
  std::string webUrl{};
  std::vector<std::string> branches{};
  std::vector<SourcebotChunk> chunks{};
};

struct SourcebotStats {
  int64_t totalMatchCount = 0;
  int64_t actualMatchCount = 0;
  int64_t fileCount = 0;
  int64_t duration = 0;  // nanoseconds
};

struct SourcebotSearchResponse {
  std::vector<SourcebotFile> files{};
  bool isSearchExhaustive = false;
  SourcebotStats stats;
};

struct SourcebotRepo {
  int64_t repoId = 0;
  std::string repoName{};
  std::string repoDisplayName{};
  std::string codeHostType{};
  std::string webUrl{};
  std::string indexedAt{};
};

// The repositories of every page of the list, and how many the service holds beyond those
// read (0 when all were read; -1 when it did not say).
struct SourcebotRepoList {
  std::vector<SourcebotRepo> repos{};
  int64_t notListed = 0;
};

// Repositories asked for per page of the list, and the pages read at most.
inline constexpr int64_t kSourcebotReposPerPage = 100;
inline constexpr int kSourcebotMaxRepoPages = 100;

// The JSON body of a search: {"query":..,"matches":..} and contextLines unless it is 0.
std::string encodeSourcebotSearchRequest(const SourcebotSearchRequest& request);

// Both calls throw vorna::Error: the transport error unchanged, "Sourcebot returned HTTP %d:
// %s" (body trimmed) for a status of 300 or above, "parsing response: <reason>" for a body
// that does not decode.
class SourcebotClient {
 public:
  // `http` must outlive the client.
  SourcebotClient(net::HttpDoer& http, std::string baseUrl, std::string token);

  // Reads page after page until a short or empty one, one that adds nothing new, the total
  // the service announces (X-Total-Count), or kSourcebotMaxRepoPages pages.
  SourcebotRepoList sourcebotListRepos() const;
  SourcebotSearchResponse sourcebotSearch(const SourcebotSearchRequest& request) const;

 private:
  net::HttpResponse exchange(net::HttpRequest request) const;

  net::HttpDoer& http_;
  std::string baseUrl_{};
  std::string token_{};
};

}  // namespace vorna::cluster
