#include "cluster/logs_loki.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/url.h"
#include "cluster/search_decode.h"
#include "net/http_call.h"
#include "net/http_url.h"

namespace vorna::cluster {
namespace {

struct Entry {
  int64_t tsNano = 0;
  std::string line;
};

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A time stamp that is not a decimal integer sorts as time 0.
int64_t parseTimestamp(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::string streamPrefix(const JsonMap& labels) {
  const std::string pod = jsonStringField(labels, "pod");
  const std::string container = jsonStringField(labels, "container");
  if (pod.empty() && container.empty()) return "";
  return fmt::format("[{}][{}] ", pod, container);
}

// A value pair: the time stamp and the line, both strings; missing elements read as empty.
std::pair<std::string, std::string> valuePair(const JsonMap& value) {
  if (!value.is_array()) {
    throw Error(std::string("field \"values\": expected pairs, got ") + value.type_name());
  }
  std::string parts[2];
  for (size_t i = 0; i < 2 && i < value.size(); ++i) {
    if (value[i].is_null()) continue;
    if (!value[i].is_string()) {
      throw Error(std::string("field \"values\": expected strings, got ") + value[i].type_name());
    }
    parts[i] = value[i].get<std::string>();
  }
  return {std::move(parts[0]), std::move(parts[1])};
}

std::vector<Entry> decodeEntries(std::string_view body) {
  const JsonMap reply = parseJson(body);
  std::vector<Entry> entries;
  for (const JsonMap& stream : jsonObjectsField(jsonObjectField(reply, "data"), "result")) {
    const JsonMap& labels = jsonObjectField(stream, "stream");
    for (const auto& [name, value] : labels.items()) {
      if (!value.is_string() && !value.is_null()) {
        throw Error("field " + quote(name) + ": expected a string, got " + value.type_name());
      }
    }
    const std::string prefix = streamPrefix(labels);
    for (const JsonMap& value : jsonArrayField(stream, "values")) {
      auto [timestamp, line] = valuePair(value);
      while (line.ends_with('\n')) line.pop_back();
      entries.push_back({parseTimestamp(timestamp), prefix + line});
    }
  }
  return entries;
}

}  // namespace

LokiClient::LokiClient(net::HttpDoer& http, std::string baseUrl, std::string tenant)
    : http_(http), baseUrl_(std::move(baseUrl)), tenant_(std::move(tenant)) {}

std::vector<std::string> LokiClient::lokiQueryRange(std::string_view query,
                                                    std::chrono::system_clock::time_point start,
                                                    std::chrono::system_clock::time_point end,
                                                    int limit) const {
  const std::string endpoint = baseUrl_ + "/loki/api/v1/query_range";
  try {
    net::parseHttpUrl(endpoint);
  } catch (const Error& e) {
    throw Error(fmt::format("parse {}: {}", quote(endpoint), e.what()));
  }
  if (std::any_of(tenant_.begin(), tenant_.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    throw Error(fmt::format("invalid tenant {}", quote(tenant_)));
  }
  net::HttpRequest request;
  if (!tenant_.empty()) request.headers.push_back({"X-Scope-OrgID", tenant_});
  request.url = endpoint + "?" +
                encodeQuery({{"query", {std::string(query)}},
                             {"limit", {std::to_string(limit)}},
                             {"start", {std::to_string(unixNanos(start))}},
                             {"end", {std::to_string(unixNanos(end))}},
                             {"direction", {"forward"}}});
  net::HttpResponse response;
  try {
    response = http_.send(request);
  } catch (const Error& e) {
    throw wrap("loki request", e);
  }
  if (response.status != 200) {
    throw Error(
        fmt::format("loki HTTP {}: {}", response.status,
                    net::replyExcerpt(net::maskCredentials(trimSpace(response.body), request))));
  }
  std::vector<Entry> entries;
  try {
    entries = decodeEntries(response.body);
  } catch (const Error& e) {
    throw wrap("parsing response", e);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tsNano < b.tsNano; });
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (Entry& entry : entries) lines.push_back(std::move(entry.line));
  return lines;
}

}  // namespace vorna::cluster
