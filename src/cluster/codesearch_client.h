#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/http_client.h"

// The code-search service's API: GET /api/repos and POST /api/search, both with the header
// X-Sourcebot-Api-Key. Members of the replies that are not listed here are ignored.
namespace vorna::cluster {

// Time-out of each request to the service.
inline constexpr std::chrono::seconds kSourcebotTimeout{15};

struct SourcebotSearchRequest {
  std::string query{};
  int64_t matches = 0;  // each of the numbers is left out of the body when 0
  int64_t contextLines = 0;
  int64_t maxFileCount = 0;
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

// The JSON body of a search: {"query":..} and the numbers that are not 0, in field order.
std::string encodeSourcebotSearchRequest(const SourcebotSearchRequest& request);

// Both calls throw vorna::Error: the transport error unchanged, "Sourcebot returned HTTP %d:
// %s" (body trimmed) for a status of 300 or above, "parsing response: <reason>" for a body
// that does not decode.
class SourcebotClient {
 public:
  // `http` must outlive the client.
  SourcebotClient(net::HttpDoer& http, std::string baseUrl, std::string token);

  std::vector<SourcebotRepo> sourcebotListRepos() const;
  SourcebotSearchResponse sourcebotSearch(const SourcebotSearchRequest& request) const;

 private:
  net::HttpResponse exchange(net::HttpRequest request) const;

  net::HttpDoer& http_;
  std::string baseUrl_{};
  std::string token_{};
};

}  // namespace vorna::cluster
