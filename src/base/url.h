#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// One path segment: letters, digits and - _ . ~ $ & + : = @ stay; every other byte becomes
// %XX (upper-case hex), so "/" is %2F and a blank %20.
std::string escapePathSegment(std::string_view text);

// One query name or value: letters, digits and - _ . ~ stay, a blank becomes "+", every other
// byte %XX.
std::string escapeQueryComponent(std::string_view text);

// "name=value" pairs joined with "&": names in byte order, each name's values in the given
// order, both escaped as above. A name without values writes nothing.
std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values);

}  // namespace vorna
