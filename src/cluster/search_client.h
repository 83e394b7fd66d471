#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"

// The content-search service's document search, authenticated with X-Typesense-Api-Key.
namespace vorna::cluster {

// Time-out of each request to the service.
inline constexpr std::chrono::seconds kTypesenseTimeout{15};

struct TypesenseSearchResult {
  std::vector<JsonMap> hits{};  // the `document` object of each hit, in order
  int64_t found = 0;            // all matching documents, also those not returned
};

class TypesenseClient {
 public:
  // `http` must outlive the client.
  TypesenseClient(net::HttpDoer& http, std::string baseUrl, std::string apiKey);

  // GET <base>/collections/<collection>/documents/search?per_page=..&q=..&query_by=..
  // Throws vorna::Error: the transport error unchanged, "Typesense returned HTTP %d: %s"
  // (body trimmed) for any status but 200, "parsing response: <reason>".
  TypesenseSearchResult typesenseSearch(std::string_view collection, std::string_view query,
                                        std::string_view queryBy, int perPage) const;

 private:
  net::HttpDoer& http_;
  std::string baseUrl_{};
  std::string apiKey_{};
};

}  // namespace vorna::cluster
