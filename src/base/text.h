#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// Widths and cuts count code points; a byte that is not part of valid UTF-8 counts as one.

// Text without white space at either end (Unicode white space included).
std::string_view trimSpace(std::string_view text);

// ASCII letters in lower case; every other byte as it is. Inline: the HTTP parser folds
// header names with it byte by byte.
inline char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string asciiLower(std::string_view text);

// Whether two texts are equal once their ASCII letters are folded to one case.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit (either case), or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Each byte as two lower-case hexadecimal digits.
std::string toHex(std::string_view bytes);
// "%" and the byte as two upper-case hexadecimal digits, as URLs escape it.
void appendPercentEncoded(std::string& out, unsigned char byte);

// The lower-case hexadecimal digit for the low four bits of value.
constexpr char hexDigit(unsigned value) { return "0123456789abcdef"[value & 0xF]; }

// A URL without any "/" at its end.
std::string_view withoutTrailingSlashes(std::string_view url);

// The number of code points in text.
size_t charCount(std::string_view text);

// text followed by blanks up to `width` code points; a longer text is returned whole.
std::string padRight(std::string_view text, size_t width);
void appendPadded(std::string& out, std::string_view text, size_t width);

// The first `count` code points of text (all of it when shorter).
std::string_view truncateChars(std::string_view text, size_t count);

// The longest prefix of at most maxBytes bytes that does not end inside a UTF-8 sequence.
std::string_view truncateBytes(std::string_view text, size_t maxBytes);

// Shortens a text that is longer than maxBytes bytes to at most keepBytes bytes (cut at a
// character boundary) followed by marker; shorter texts are returned whole. Lists cut titles
// with ellipsize(title, 49, 46, "...") and refs with ellipsize(ref, 14, 13, "…").
std::string ellipsize(std::string_view text, size_t maxBytes, size_t keepBytes,
                      std::string_view marker);

// A table of left-aligned columns separated by one blank. Every column but the last has a
// fixed width and is padded with blanks to it; a longer value is not cut and pushes the rest
// of the line right. The last column is written as it is.
class TextTable {
 public:
  // widths: one per padded column; ruleLength: the number of "-" under the header.
  TextTable(std::vector<size_t> widths, size_t ruleLength);

  // The header line (titles in upper case) and the line of "-", each ending in a newline.
  std::string header(std::initializer_list<std::string_view> titles) const;

  // One line, ending in a newline.
  std::string row(std::initializer_list<std::string_view> cells) const;

 private:
  void appendLine(std::string& out, std::initializer_list<std::string_view> cells,
                  bool upperCase) const;

  std::vector<size_t> widths_;
  size_t ruleLength_;
};

}  // namespace vorna
