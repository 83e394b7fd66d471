/*
 * Converts between bytes and base64 text. Encoding takes three bytes at a time into a 24-bit chunk
 * and emits six-bit digits; decoding shifts digits into an accumulator and takes out a byte
 * whenever eight bits are ready.
 */
#include "base/base64.h"

namespace vorna {

std::string base64Encode(std::string_view data, Base64Alphabet alphabet, Base64Padding padding) {
  static constexpr char kStandard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* digits = alphabet == Base64Alphabet::kUrl ? kUrl : kStandard;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t left = data.size() - i;
    unsigned chunk = static_cast<unsigned char>(data[i]) << 16;
    if (left > 1) chunk |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (left > 2) chunk |= static_cast<unsigned char>(data[i + 2]);
    const size_t written = left > 2 ? 4 : left + 1;  // 8 bits need 2 digits, 16 bits 3
    // Digits come from the top of the chunk down. "f" (0x66) gives 25 and 32, so "Zg", and padding
    // adds two "=".
    for (size_t d = 0; d < written; ++d) out += digits[(chunk >> (18 - 6 * d)) & 63];
    if (padding == Base64Padding::kPadded) out.append(4 - written, '=');
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // "=" may stand only in the last two places, and only another "=" may follow it: "Zg=="
      // passes, "Z===" and "Zg=a" do not.
      if (i + 2 < text.size() || (i + 1 < text.size() && text[i + 1] != '=')) return std::nullopt;
      break;
    }
    const size_t value = kAlphabet.find(text[i]);
    if (value == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

}  // namespace vorna
