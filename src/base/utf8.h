#pragma once

#include <cstdint>
#include <string_view>

namespace vorna {

// One decoded UTF-8 sequence. An ill-formed sequence reads as invalid with the length of its
// maximal ill-formed prefix (at least one byte), so callers may treat it either as one unit
// (JSON replaces it by one U+FFFD) or byte by byte (advance by one).
struct Utf8Char {
  char32_t codePoint;  // U+FFFD when invalid
  uint8_t length;
  bool valid;
};

// Decodes the sequence at the start of text, which must not be empty. Accepts exactly the
// well-formed sequences: no overlong forms, no surrogates, nothing above U+10FFFF.
inline Utf8Char decodeUtf8(std::string_view text) {
  const auto b0 = static_cast<uint8_t>(text[0]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t cp;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= text.size()) return {0xFFFD, static_cast<uint8_t>(i), false};
    const auto b = static_cast<uint8_t>(text[i]);
    if (b < lo || b > hi) return {0xFFFD, static_cast<uint8_t>(i), false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, static_cast<uint8_t>(need + 1), true};
}

// Appends the UTF-8 form of a valid code point.
template <typename String>
void appendUtf8(String& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// True for code points that print as themselves: letters, marks, numbers, punctuation,
// symbols and the ASCII space.
bool isPrintable(char32_t cp);

}  // namespace vorna
