/*
 * Encodes bytes in groups of three as four base64 digits, with a shorter last group padded or left
 * short as the caller asks.
 */
#include "base/base64.h"

namespace vorna {

std::string base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  static constexpr char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* digits = alphabet == Base64Alphabet::kUrl ? kUrl : kStandard;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    // Without the cast, a byte from 0x80 up could be negative and set bits belonging to other
    // digits.
    unsigned chunk = static_cast<unsigned char>(data[i]) << 16;
    if (left > 1) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (left > 2) chunk |= static_cast<unsigned char>(data[i + 2]);
    const size_t written = left > 2 ? 4 : left + 1;  // 8 bits need 2 digits, 16 bits 3
    for (size_t d = 0; d < written; ++d) out += digits[(chunk >> (18 - 6 * d)) & 63];
    if (padding == Base64Padding::kPadded) out.append(4 - written, '=');
  }
  return out;
}

}  // namespace vorna
