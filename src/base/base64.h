#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna {

enum class Base64Alphabet {
  kStandard,  // "+" and "/" (RFC 4648, section 4)
  kUrl,       // "-" and "_" (RFC 4648, section 5): safe in URLs, file names and YAML
};

enum class Base64Padding { kPadded, kUnpadded };

// The base64 encoding of data in the given alphabet, with or without "=" padding.
std::string base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding);

// The data of a standard-alphabet base64 text (padding required when the length asks for it);
// nullopt when the text is not base64.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace vorna
