/*
 * Finds header values by a linear scan that ignores ASCII case, and builds Basic credentials with
 * its own base64 encoder, keeping no state between calls.
 */
#include "net/http_header.h"

#include <algorithm>

#include "base/text.h"

namespace vorna::net {

bool headerNameEquals(std::string_view a, std::string_view b) { return equalsIgnoringCase(a, b); }

std::string headerValue(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (headerNameEquals(h.name, name)) return h.value;
  }
  // A header present with an empty value gives the same result, so callers cannot tell the two
  // apart.
  return {};
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string data;
  data.reserve(user.size() + 1 + password.size());
  data.append(user).append(":").append(password);
  std::string out = "Basic ";
  for (size_t i = 0; i < data.size(); i += 3) {
    // Without the unsigned cast, a byte from 0x80 up could sign-extend into the chunk's higher
    // bits.
    unsigned chunk = static_cast<unsigned char>(data[i]) << 16;
    if (i + 1 < data.size()) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) chunk |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    // Missing input bytes become padding: "a:" gives chunk 0x613A00, indexes 24, 19, 40, hence
    // "YTo=".
    out += i + 1 < data.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

}  // namespace vorna::net
