/*
 * Answers document searches over HTTP from collections of JSON objects held in memory. One
 * fallback handler passes requests of whatever path to State::serve, which checks the key, path,
 * method, collection, forced failure and parameters in that order, then scans the collection from
 * its first document to its last. The public methods change the same State under its mutex, so
 * documents and failures can be added while the service runs. The collections themselves are fixed
 * at construction.
 */
#include "standins/content_search.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

#include "base/error.h"
#include "standins/contract_log.h"
#include "standins/json_reply.h"

namespace vorna::standins {
namespace {

using net::ServerRequest;
using net::ServerResponse;

// newState creates exactly these collections; add throws for other names and a search of them is a
// 404.
constexpr const char* kCollections[] = {"forgejo_issues", "jellyfin_media", "audiobookshelf_items"};

ServerResponse message(int status, const std::string& text) {
  return jsonReply(status, {{"message", text}});
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Empty parts are dropped, so the leading slash of a path adds no part and doubled spaces in a
// query do no harm.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The star matches everything only when it is the sole word; next to other words it is looked for
// as a plain character.
bool matches(const JsonMap& document, const std::vector<std::string>& words,
             const std::vector<std::string>& fields) {
  if (words.size() == 1 && words[0] == "*") return true;
  // The words may be found in different fields: "red fox" matches a document with "Red" in its
  // title and "fox" in its body when query_by names both.
  return std::all_of(words.begin(), words.end(), [&](const std::string& word) {
    return std::any_of(fields.begin(), fields.end(), [&](const std::string& field) {
      const auto it = document.find(field);
      // Fields that are missing or hold something other than a string, such as a number or a list,
      // cannot match.
      return it != document.end() && it->is_string() &&
             lower(it->get<std::string>()).find(lower(word)) != std::string::npos;
    });
  });
}

}  // namespace

struct ContentSearch::State {
  mutable std::mutex mu;
  std::string apiKey;
  std::map<std::string, std::vector<JsonMap>> collections;
  // Keyed by collection and not cleared when used, so a failure lasts until failCollection
  // replaces it.
  std::map<std::string, std::pair<int, std::string>> failures;
  std::vector<ServerRequest> requests;

  ServerResponse serve(const ServerRequest& request) {
    std::lock_guard lock(mu);
    requests.push_back(request);
    // The key comes first, so a request with a wrong key gets 401 even for a path that does not
    // exist.
    if (request.header("X-Typesense-Api-Key") != apiKey) {
      return message(401, "Forbidden - a valid `x-typesense-api-key` header must be sent.");
    }
    const std::vector<std::string> parts = split(request.path, '/');
    if (parts.size() != 4 || parts[0] != "collections" || parts[2] != "documents" ||
        parts[3] != "search") {
      return message(404, "Not Found");
    }
    if (request.method != "GET") return message(405, "Method not allowed");
    const auto collection = collections.find(parts[1]);
    if (collection == collections.end()) {
      return message(404, "Could not find a collection with name `" + parts[1] + "`.");
    }
    // Placed before the parameter checks, so the forced answer is sent even when q is missing. A
    // failure set for an unknown collection is not reached, as the lookup above has already
    // answered 404.
    if (const auto failure = failures.find(parts[1]); failure != failures.end()) {
      return ServerResponse::text(failure->second.first, failure->second.second);
    }
    const std::string q = request.queryParam("q");
    const std::string queryBy = request.queryParam("query_by");
    if (q.empty()) return message(400, "Parameter `q` is required.");
    if (queryBy.empty()) return message(400, "Parameter `query_by` is required.");
    int perPage = 10;
    const std::string perPageText = request.queryParam("per_page");
    if (!perPageText.empty()) {
      const auto [end, ec] =
          std::from_chars(perPageText.data(), perPageText.data() + perPageText.size(), perPage);
      // from_chars accepts a minus sign for an int, hence the test for a negative value. 0 is
      // allowed and gives the count without hits.
      if (ec != std::errc() || end != perPageText.data() + perPageText.size() || perPage < 0) {
        return message(400, "Parameter `per_page` must be an unsigned integer.");
      }
    }
    const std::vector<std::string> words = split(q, ' ');
    const std::vector<std::string> fields = split(queryBy, ',');
    int64_t found = 0;
    JsonRecord hits = JsonRecord::array();
    for (const JsonMap& document : collection->second) {
      if (!matches(document, words, fields)) continue;
      ++found;
      // The loop runs on after the page is full because found counts all matches: 12 matches with
      // per_page 5 give found 12 and 5 hits.
      if (static_cast<int64_t>(hits.size()) < perPage) {
        // The document goes through text to turn the stored JsonMap into the JsonRecord type the
        // reply is built from.
        hits.push_back({{"document", JsonRecord::parse(document.dump())},
                        {"highlights", JsonRecord::array()},
                        {"text_match", 100}});
      }
    }
    return jsonReply(
        200, {{"facet_counts", JsonRecord::array()},
              {"found", found},
              {"hits", std::move(hits)},
              {"out_of", collection->second.size()},
              {"page", 1},
              {"request_params", {{"collection_name", parts[1]}, {"per_page", perPage}, {"q", q}}},
              {"search_time_ms", 0}});
  }
};

namespace {

std::shared_ptr<ContentSearch::State> newState(std::string apiKey) {
  auto state = std::make_shared<ContentSearch::State>();
  state->apiKey = std::move(apiKey);
  // Indexing alone creates the empty collection under this name; no value needs to be assigned.
  for (const char* name : kCollections) state->collections[name];
  return state;
}

net::Router routes(const std::shared_ptr<ContentSearch::State>& state) {
  net::Router router;
  router.fallback([state](const ServerRequest& r) { return logServed(r, state->serve(r)); });
  return router;
}

}  // namespace

// routes(state_) needs a finished State, so state_ must stay declared before listener_.
ContentSearch::ContentSearch(ListenOptions listen, std::string apiKey)
    : state_(newState(std::move(apiKey))), listener_(routes(state_), std::move(listen)) {}

ContentSearch::~ContentSearch() = default;

std::string ContentSearch::url() const { return listener_.url(); }

std::string ContentSearch::host() const { return listener_.host(); }

void ContentSearch::add(const std::string& collection, JsonMap document) {
  std::lock_guard lock(state_->mu);
  const auto it = state_->collections.find(collection);
  // Indexing with [] would quietly create the collection here; find makes a wrong name an error.
  if (it == state_->collections.end()) throw Error("no collection " + collection);
  it->second.push_back(std::move(document));
}

void ContentSearch::failCollection(const std::string& collection, int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->failures[collection] = {status, std::move(body)};
}

std::vector<net::ServerRequest> ContentSearch::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

}  // namespace vorna::standins
