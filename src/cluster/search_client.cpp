/*
 * Runs one document search over HTTP. The search parameters go into the query string and the key
 * into a header; a reply of status 200 is parsed and its documents are copied into the result.
 * Transport, status and parse failures leave as exceptions, so a caller that gets a result has a
 * fully decoded reply.
 */
#include "cluster/search_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/error.h"
#include "base/url.h"
#include "cluster/search_decode.h"
#include "net/http_call.h"

namespace vorna::cluster {
namespace {

TypesenseSearchResult decodeResult(const std::string& body) {
  const JsonMap value = parseJson(body);
  TypesenseSearchResult result;
  // The readers give references into `value`, which dies with this function; push_back copies each
  // document out of it.
  for (const JsonMap& hit : jsonObjectsField(value, "hits")) {
    result.hits.push_back(jsonObjectField(hit, "document"));
  }
  result.found = jsonIntField(value, "found");
  return result;
}

}  // namespace

TypesenseClient::TypesenseClient(net::HttpDoer& http, std::string baseUrl, std::string apiKey)
    : http_(http), baseUrl_(std::move(baseUrl)), apiKey_(std::move(apiKey)) {}

TypesenseSearchResult TypesenseClient::typesenseSearch(std::string_view collection,
                                                       std::string_view query,
                                                       std::string_view queryBy,
                                                       int perPage) const {
  net::HttpRequest request;
  request.url = fmt::format("{}/collections/{}/documents/search?{}", baseUrl_, collection,
                            encodeQuery({{"q", {std::string(query)}},
                                         {"query_by", {std::string(queryBy)}},
                                         {"per_page", {std::to_string(perPage)}}}));
  request.headers.push_back({"X-Typesense-Api-Key", apiKey_});
  const net::HttpResponse response = http_.send(request);
  if (response.status != 200) {
    throw net::statusError({.who = "Typesense"}, response.status,
                           net::maskCredentials(response.body, request));
  }
  // Only the decoding is inside the try, so a transport or status error keeps its own text without
  // this prefix.
  try {
    return decodeResult(response.body);
  } catch (const Error& e) {
    throw wrap("parsing response", e);
  }
}

}  // namespace vorna::cluster
