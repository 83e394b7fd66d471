#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http_server.h"
#include "standins/service_listener.h"
#include "standins/standin.h"

namespace vorna::standins {

// A stand-in content-search service with the three collections the program searches
// ("forgejo_issues", "jellyfin_media", "audiobookshelf_items"). GET
// "/collections/<name>/documents/search" with q, query_by and per_page answers
// {"found": <all matches>, "hits": [{"document": ...}, ...]} with the first per_page
// matches in the order the documents were added. A document matches when every word of q
// appears, ignoring case, in one of the query_by fields ("*" matches everything). Requests
// need the header X-Typesense-Api-Key with the service's key (401 otherwise); an unknown
// collection is 404.
class ContentSearch {
 public:
  explicit ContentSearch(ListenOptions listen = {}, std::string apiKey = "typesense-key");
  ~ContentSearch();
  ContentSearch(const ContentSearch&) = delete;
  ContentSearch& operator=(const ContentSearch&) = delete;

  std::string url() const;   // "http://127.0.0.1:<port>" (https with TLS)
  std::string host() const;  // "127.0.0.1:<port>"

  // Adds a document (a JSON object) to a collection.
  void add(const std::string& collection, JsonMap document);
  // Every search of the collection is answered with this status and body from now on.
  void failCollection(const std::string& collection, int status, std::string body);

  std::vector<net::ServerRequest> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  ServiceListener listener_;
};

}  // namespace vorna::standins
