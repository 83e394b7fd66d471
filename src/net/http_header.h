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

}  // namespace vorna::net
