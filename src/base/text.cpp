/*
 * Text helpers that work on UTF-8 without rejecting bad input: decodeUtf8 finds the character
 * boundaries, and a byte it can't place is stepped over as one character. Counting, padding and
 * both cuts share charLength, so they agree on where a character ends. TextTable pads its cells
 * through the same code, which keeps columns aligned by code points rather than bytes. The
 * functions returning string_view give windows into the caller's text, which must outlive the
 * result.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace vorna {
namespace {

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Folding never changes a length, so unequal sizes settle the answer early and keep b[i] in range.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

std::string toHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(hexDigit(c >> 4));
    // hexDigit masks to the low four bits, so the whole byte can be passed: 0xa0 gives 'a', then
    // '0'.
    out.push_back(hexDigit(c));
  }
  return out;
}

void appendPercentEncoded(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0f];
}

std::string_view withoutTrailingSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

std::string_view trimSpace(std::string_view text) {
  // begin at the end and end at zero mean "nothing kept yet"; text that is empty or all white
  // space leaves them so and yields an empty view. For "  a b " they finish as 2 and 5, giving "a
  // b".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8(text.substr(i));
    // An invalid sequence advances by one byte, whatever length the decoder reports, and counts as
    // text to keep.
    const size_t length = c.valid ? c.length : 1;
    if (!c.valid || !isSpace(c.codePoint)) {
      if (begin == text.size()) begin = i;
      end = i + length;
    }
    i += length;
  }
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

namespace {

// Length in bytes of the character at the start of text (one for a stray byte).
size_t charLength(std::string_view text) {
  // Reads text[0], so text must not be empty; ASCII returns here without decoding.
  if (static_cast<unsigned char>(text[0]) < 0x80) return 1;
  const Utf8Char c = decodeUtf8(text);
  return c.valid ? c.length : 1;
}

}  // namespace

size_t charCount(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += charLength(text.substr(i))) ++count;
  return count;
}

void appendPadded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  // A code point takes at most four bytes, so with width 6 a text of 24 bytes already holds at
  // least 6 characters.
  if (text.size() >= width * 4) return;  // cannot be narrower than width: skip the count
  const size_t count = charCount(text);
  if (count < width) out.append(width - count, ' ');
}

std::string padRight(std::string_view text, size_t width) {
  std::string out;
  out.reserve(width > text.size() ? width : text.size());
  appendPadded(out, text, width);
  return out;
}

std::string_view truncateChars(std::string_view text, size_t count) {
  size_t i = 0;
  for (; i < text.size() && count > 0; --count) i += charLength(text.substr(i));
  return text.substr(0, i);
}

std::string_view truncateBytes(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t i = 0;
  while (i < text.size()) {
    // The end of the next character is tested before it is accepted, so a character crossing
    // maxBytes is left out whole.
    const size_t next = i + charLength(text.substr(i));
    if (next > maxBytes) break;
    i = next;
  }
  return text.substr(0, i);
}

std::string ellipsize(std::string_view text, size_t maxBytes, size_t keepBytes,
                      std::string_view marker) {
  if (text.size() <= maxBytes) return std::string(text);
  // The marker's bytes come on top of keepBytes, so the caller must leave room for it: 46 kept
  // plus "..." makes 49.
  std::string out(truncateBytes(text, keepBytes));
  out.append(marker);
  return out;
}

TextTable::TextTable(std::vector<size_t> widths, size_t ruleLength)
    : widths_(std::move(widths)), ruleLength_(ruleLength) {}

void TextTable::appendLine(std::string& out, std::initializer_list<std::string_view> cells,
                           bool upperCase) const {
  size_t column = 0;
  for (std::string_view cell : cells) {
    // Tests the column number, not the cell, so an empty cell still gets its separator.
    if (column > 0) out += ' ';
    const size_t start = out.size();
    if (column < widths_.size()) {
      appendPadded(out, cell, widths_[column]);
    } else {
      out.append(cell);
    }
    if (upperCase) {
      // Only bytes from start on are changed, and only a to z, so UTF-8 sequences stay intact.
      for (size_t i = start; i < out.size(); ++i) {
        if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
      }
    }
    ++column;
  }
  out += '\n';
}

std::string TextTable::header(std::initializer_list<std::string_view> titles) const {
  std::string out;
  appendLine(out, titles, true);
  out.append(ruleLength_, '-');
  out += '\n';
  return out;
}

std::string TextTable::row(std::initializer_list<std::string_view> cells) const {
  std::string out;
  appendLine(out, cells, false);
  return out;
}

}  // namespace vorna
