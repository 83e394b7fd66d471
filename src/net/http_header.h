#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::net {

struct HttpHeader {
  std::string name, value;
};

// ASCII case-insensitive comparison, as HTTP header names compare.
bool headerNameEquals(std::string_view a, std::string_view b);

// The value of the first header with that name (any case), or "" when there is none.
std::string headerValue(const std::vector<HttpHeader>& headers, std::string_view name);

// The value of an Authorization (or Proxy-Authorization) header for HTTP Basic
// authentication: "Basic " + base64 of "user:password".
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace vorna::net
