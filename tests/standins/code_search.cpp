/*
 * Answers code searches over HTTP from repositories and files held in memory. Two routes lead into
 * one State object, where a request is recorded, screened for a forced failure, method and key,
 * and then answered. A search splits the loaded files into lines, gathers matching lines into
 * chunks with context and renders chunks until the match budget is spent. The route handlers and
 * the public methods share that State through a shared pointer and its mutex. Nothing is indexed
 * ahead, so files and repositories can be added between requests.
 */
#include "standins/code_search.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "standins/contract_log.h"
#include "standins/json_reply.h"

namespace vorna::standins {
namespace {

using net::ServerRequest;
using net::ServerResponse;

// The status goes into the body as statusCode too, so a client can read it from either place.
ServerResponse apiError(int status, const char* code, const char* message) {
  return jsonReply(status, {{"statusCode", status}, {"errorCode", code}, {"message", message}});
}

// The lambda takes unsigned char because std::tolower is undefined for the negative values a
// signed char gives for bytes above 127. The length stays the same, so a column found in the
// lowered text also holds for the original.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A final newline ends the last line and does not start an empty one: "a\nb\n" and "a\nb" both
// give two lines, and empty content gives none. Blank lines in between are kept, so an index plus
// one is the line number.
std::vector<std::string> splitLines(const std::string& content) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A run of lines shown together. Its matches are in line order with at most one per line, since
// chunksOf takes only the first occurrence in a line.
struct Chunk {
  size_t first = 0, last = 0;                      // line indexes, inclusive
  std::vector<std::pair<size_t, size_t>> matches;  // line index, column
};

// Matches with their context, merged where the context ranges touch or overlap.
std::vector<Chunk> chunksOf(const std::vector<std::string>& lines, const std::string& needle,
                            int64_t context) {
  std::vector<Chunk> chunks;
  // A negative context counts as none; cast to size_t as it is, it would become a huge number.
  const size_t around = static_cast<size_t>(std::max<int64_t>(context, 0));
  for (size_t i = 0; i < lines.size(); ++i) {
    // Only the line is lowered here, so the caller must pass a needle that is already lower case.
    const size_t column = lower(lines[i]).find(needle);
    if (column == std::string::npos) continue;
    // The test comes before the subtraction because size_t would wrap below zero: a match at index
    // 1 with 3 lines of context starts at 0.
    const size_t first = i >= around ? i - around : 0;
    const size_t last = std::min(lines.size() - 1, i + around);
    // With a context of 1, matches at indexes 2 and 5 cover 1-3 and 4-6; 4 <= 3 + 1, so they
    // become one chunk 1-6. Matches at 2 and 6 cover 1-3 and 5-7 and stay apart.
    if (!chunks.empty() && first <= chunks.back().last + 1) {
      chunks.back().last = std::max(chunks.back().last, last);
    } else {
      chunks.push_back({first, last, {}});
    }
    chunks.back().matches.push_back({i, column});
  }
  return chunks;
}

}  // namespace

// The mutex guards the other fields. listRepos and search lock it themselves; screen, fileResult
// and stats run with it held and must not lock it again, since std::mutex is not recursive.
struct CodeSearch::State {
  mutable std::mutex mu;
  std::string apiKey;
  std::vector<Repo> repos;
  std::vector<File> files;
  int64_t duration = 0;
  // Holds one pending failure; a second failNext before the next request replaces the first.
  std::optional<std::pair<int, std::string>> failure;
  std::vector<ServerRequest> requests;

  // The failure to answer with, if any; records the request.
  std::optional<ServerResponse> screen(const ServerRequest& request, const char* method) {
    // Recorded before the checks, so requests() also shows the requests that were refused.
    requests.push_back(request);
    // Tested ahead of the method and the key, so even a request with a wrong key uses the failure
    // up. The response is built before reset() destroys the stored status and body.
    if (failure) {
      ServerResponse response = ServerResponse::text(failure->first, failure->second);
      failure.reset();
      return response;
    }
    if (request.method != method) return ServerResponse::text(405, "method not allowed\n");
    if (request.header("X-Sourcebot-Api-Key") != apiKey) {
      return apiError(401, "INVALID_API_KEY", "Invalid API key");
    }
    return std::nullopt;
  }

  // One page: ?perPage (default 30, 1 to 100) and ?page (from 1); X-Total-Count says how
  // many there are in all.
  ServerResponse listRepos(const ServerRequest& request) {
    std::lock_guard lock(mu);
    if (auto refused = screen(request, "GET")) return *refused;
    // nullopt stands for a bad value, which becomes a 400; an absent or empty parameter gives the
    // fallback instead.
    const auto number = [&](const char* name, int64_t fallback) -> std::optional<int64_t> {
      const std::string text = request.queryParam(name);
      if (text.empty()) return fallback;
      int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text must be a number of at least 1: "10x" stops before the end, "0" is too
      // small and a number beyond int64_t sets ec.
      if (ec != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
      return value;
    };
    const std::optional<int64_t> perPage = number("perPage", 30);
    const std::optional<int64_t> page = number("page", 1);
    if (!perPage || *perPage > 100 || !page) {
      return apiError(400, "INVALID_QUERY_PARAMS", "invalid page or perPage");
    }
    JsonRecord list = JsonRecord::array();
    // With perPage 30 and 40 repositories, page 2 starts at index 30 and lists 30 to 39; page 3
    // starts at 60 and gives an empty list, still with status 200.
    const int64_t first = (*page - 1) * *perPage;
    for (int64_t i = first; i < first + *perPage && i < static_cast<int64_t>(repos.size()); ++i) {
      const Repo& r = repos[static_cast<size_t>(i)];
      list.push_back({{"codeHostType", "gitea"},
                      {"repoId", r.id},
                      {"repoName", r.name},
                      {"repoDisplayName", r.name},
                      {"webUrl", r.webUrl},
                      {"imageUrl", ""},
                      {"indexedAt", "2024-05-01T12:00:00.000Z"},
                      {"isFork", false},
                      {"isArchived", false},
                      {"repoIndexingStatus", "INDEXED"}});
    }
    ServerResponse response = jsonReply(200, list);
    response.headers.push_back({"X-Total-Count", std::to_string(repos.size())});
    return response;
  }

  // The chunks' indexes must come from these same lines, as they are used without a bounds check.
  JsonRecord fileResult(const File& file, const std::vector<std::string>& lines,
                        const std::vector<Chunk>& chunks) const {
    JsonRecord list = JsonRecord::array();
    for (const Chunk& chunk : chunks) {
      std::string content;
      // A newline follows the file's last line too, even if the content had none there.
      for (size_t i = chunk.first; i <= chunk.last; ++i) content += lines[i] + "\n";
      JsonRecord ranges = JsonRecord::array();
      for (const auto& [line, column] : chunk.matches) {
        ranges.push_back(
            {{"start", {{"byteOffset", 0}, {"lineNumber", line + 1}, {"column", column + 1}}},
             {"end", {{"byteOffset", 0}, {"lineNumber", line + 1}, {"column", column + 1}}}});
      }
      list.push_back(
          {{"content", content},
           {"matchRanges", std::move(ranges)},
           {"contentStart", {{"byteOffset", 0}, {"lineNumber", chunk.first + 1}, {"column", 1}}}});
    }
    return {{"fileName", {{"text", file.fileName}, {"matchRanges", JsonRecord::array()}}},
            {"repository", file.repository},
            {"repositoryId", 1},
            {"webUrl", file.webUrl},
            {"language", file.language},
            {"chunks", std::move(list)},
            {"branches", {"HEAD"}}};
  }

  // The engine's statistics: the counts this search has, zero for the rest.
  JsonRecord stats(int64_t shown, int64_t total, int64_t fileCount) const {
    JsonRecord out{{"actualMatchCount", shown},
                   {"totalMatchCount", total},
                   {"duration", duration},
                   {"fileCount", fileCount}};
    for (const char* zero :
         {"filesSkipped", "contentBytesLoaded", "indexBytesLoaded", "crashes",
          "shardFilesConsidered", "filesConsidered", "filesLoaded", "shardsScanned",
          "shardsSkipped", "shardsSkippedFilter", "ngramMatches", "ngramLookups", "wait",
          "matchTreeConstruction", "matchTreeSearch", "regexpsConsidered"}) {
      out[zero] = 0;
    }
    out["flushReason"] = "";
    return out;
  }

  // The checks go from the request as a whole to its body, and the first that fails decides the
  // answer: a wrong key is a 401 even when the body is malformed too.
  ServerResponse search(const ServerRequest& request) {
    std::lock_guard lock(mu);
    if (auto refused = screen(request, "POST")) return *refused;
    // The header is compared whole, so a value with a charset parameter is refused as well.
    if (request.header("Content-Type") != "application/json") {
      return apiError(415, "UNSUPPORTED_MEDIA_TYPE", "expected application/json");
    }
    std::string query;
    int64_t matches = 0, context = 0;
    // An Error from the parser or from a field reader ends as a 400 that carries its message.
    try {
      const JsonMap body = parseJson(request.body);
      if (!body.is_object() || !body.contains("matches")) {
        return apiError(400, "INVALID_REQUEST_BODY", "matches: Required");
      }
      query = jsonStringField(body, "query");
      matches = jsonIntField(body, "matches");
      context = jsonIntField(body, "contextLines");
    } catch (const Error& e) {
      return apiError(400, "INVALID_REQUEST_BODY", e.what());
    }
    // An empty needle would be found at column 0 of each line and so match everything.
    if (query.empty()) return apiError(400, "INVALID_REQUEST_BODY", "query is required");

    const std::string needle = lower(query);
    JsonRecord results = JsonRecord::array();
    int64_t total = 0, shown = 0, fileCount = 0;
    bool exhaustive = true;
    for (const File& file : files) {
      const std::vector<std::string> lines = splitLines(file.content);
      std::vector<Chunk> chunks = chunksOf(lines, needle, context);
      if (chunks.empty()) continue;
      // Counted before the budget cuts anything, so fileCount and total also cover matches that
      // are not returned.
      ++fileCount;
      for (const Chunk& c : chunks) total += static_cast<int64_t>(c.matches.size());
      // `matches` bounds the matches returned over all files together.
      size_t kept = 0;
      // The budget is tested before a chunk is taken, and a chunk is kept whole, so shown can end
      // above matches: with matches 2 and chunks of 1, 3 and 1 matches, the first two are kept and
      // shown is 4.
      while (kept < chunks.size() && shown < matches) {
        shown += static_cast<int64_t>(chunks[kept].matches.size());
        ++kept;
      }
      // The loop over the files goes on once the budget is spent, to complete the totals. A later
      // file with a match then keeps no chunk, which marks the search as not exhaustive and leaves
      // the file out of the results.
      if (kept < chunks.size()) {
        chunks.resize(kept);
        exhaustive = false;
      }
      if (!chunks.empty()) results.push_back(fileResult(file, lines, chunks));
    }
    return jsonReply(200, {{"files", std::move(results)},
                           {"repositoryInfo", JsonRecord::array()},
                           {"isSearchExhaustive", exhaustive},
                           {"stats", stats(shown, total, fileCount)}});
  }
};

namespace {

std::shared_ptr<CodeSearch::State> newState(std::string apiKey) {
  auto state = std::make_shared<CodeSearch::State>();
  state->apiKey = std::move(apiKey);
  return state;
}

// The handlers copy the shared pointer, so the State lives as long as they do. The routes name no
// method; screen answers 405 for a wrong one.
net::Router routes(const std::shared_ptr<CodeSearch::State>& state) {
  net::Router router;
  router
      .handle("/api/repos",
              [state](const ServerRequest& r) { return logServed(r, state->listRepos(r)); })
      .handle("/api/search",
              [state](const ServerRequest& r) { return logServed(r, state->search(r)); });
  return router;
}

}  // namespace

// state_ is declared before listener_ and so is built first; routes(state_) needs it finished.
// Keep that order in the class.
CodeSearch::CodeSearch(ListenOptions listen, std::string apiKey)
    : state_(newState(std::move(apiKey))), listener_(routes(state_), std::move(listen)) {}

CodeSearch::~CodeSearch() = default;

std::string CodeSearch::url() const { return listener_.url(); }

std::string CodeSearch::host() const { return listener_.host(); }

void CodeSearch::addRepo(Repo repo) {
  std::lock_guard lock(state_->mu);
  state_->repos.push_back(std::move(repo));
}

void CodeSearch::addFile(File file) {
  std::lock_guard lock(state_->mu);
  state_->files.push_back(std::move(file));
}

void CodeSearch::setDuration(int64_t nanoseconds) {
  std::lock_guard lock(state_->mu);
  state_->duration = nanoseconds;
}

void CodeSearch::failNext(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->failure = {status, std::move(body)};
}

// Returns a copy made under the lock, so the caller can walk it while more requests come in.
std::vector<net::ServerRequest> CodeSearch::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace vorna::standins
