#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

// The log store's range query: GET <base>/loki/api/v1/query_range without authentication,
// with the tenant in X-Scope-OrgID when one is set (a store with multi-tenancy on needs it).
namespace vorna::cluster {

class LokiClient {
 public:
  // `http` must outlive the client; the log store is asked without a time-out.
  LokiClient(net::HttpDoer& http, std::string baseUrl, std::string tenant = "");

  // One range query over [start, end] for at most `limit` lines, oldest first. Returns the
  // lines in chronological order, each behind its stream's "[pod][container] " prefix (none
  // when the stream has neither label) and without its trailing newlines. Equal time stamps
  // keep the reply's order. Throws vorna::Error:
  //   parse "<url>": <reason>        the base URL does not make a URL
  //   invalid tenant "<tenant>"      a tenant with a control character
  //   loki request: <transport error>
  //   loki HTTP <status>: <trimmed body>   for any status but 200
  //   parsing response: <reason>
  std::vector<std::string> lokiQueryRange(std::string_view query,
                                          std::chrono::system_clock::time_point start,
                                          std::chrono::system_clock::time_point end,
                                          int limit) const;

 private:
  net::HttpDoer& http_;
  std::string baseUrl_;
  std::string tenant_;
};

}  // namespace vorna::cluster
