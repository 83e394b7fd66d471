#include "net/http_header.h"

#include <algorithm>

namespace vorna::net {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool headerNameEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string headerValue(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (headerNameEquals(h.name, name)) return h.value;
  }
  return {};
}

}  // namespace vorna::net
