#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.h"
#include "standins/service_listener.h"
#include "standins/standin.h"

namespace vorna::standins {

// A stand-in log store that answers GET "/loki/api/v1/query_range" from the streams a test
// loads. It reads the LogQL the program sends — a stream selector of label matchers (=, !=,
// =~, !~; expressions anchored at both ends) and optional line filters (|~, !~, |=, !=) — and
// answers with the lines of the matching streams stamped in [start, end), at most `limit` of
// them, the oldest first; streams in the order they were loaded, each with its lines in time
// order. direction must be "forward"; start and end are required. A query it cannot read is
// answered 400 with the reason.
class LogStore {
 public:
  using Labels = std::map<std::string, std::string>;

  // One query as received.
  struct Query {
    std::string rawQuery;  // undecoded
    std::string query;     // the LogQL text
    int64_t start = 0;
    int64_t end = 0;
    int limit = 0;
    std::string direction;
    std::string tenant;  // X-Scope-OrgID; "" when absent
  };

  explicit LogStore(ListenOptions listen = {});
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>" (https with TLS)

  // Adds a line to the stream with these labels (a new stream when there is none yet).
  void add(const Labels& labels, int64_t tsNano, const std::string& line);
  // The same, stamped with the current time when it is stored: a query that comes later
  // with an end after that time sees it.
  void addNow(const Labels& labels, const std::string& line);

  // Multi-tenancy on: a query without X-Scope-OrgID is refused (401 "no org id"), and the
  // streams loaded so far and from now on belong to `tenant`; other tenants see none.
  void requireTenant(std::string tenant);

  // The next `count` queries are answered with this status and body.
  void failNext(int status, std::string body, int count = 1);

  std::vector<Query> queries() const;
  // True once at least `count` queries have been received.
  bool waitForQueries(size_t count, std::chrono::milliseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
  ServiceListener listener_;
};

// Nanoseconds since the Unix epoch of the current time.
int64_t unixNanosNow();

}  // namespace vorna::standins
