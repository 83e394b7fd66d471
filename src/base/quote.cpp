/*
 * Builds the quoted form in one pass: ASCII is settled byte by byte, the rest is decoded as UTF-8
 * and kept, or written as hex when ill-formed or not printable.
 */
#include "base/quote.h"

#include "base/text.h"
#include "base/utf8.h"

namespace vorna {
namespace {

// Writes the highest digit first: 0xA0 with four digits uses shifts 12, 8, 4 and 0 and gives 00a0.
// Higher bits are left in the shifted value, so hexDigit has to look at the low four only.
void appendHex(std::string& out, const char* prefix, uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hexDigit(value >> shift);
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      if (c >= '\a' && c <= '\r') {  // the seven control characters with a letter
        out += '\\';
        // The letters follow the codes 7 to 13, so a line feed, 10, takes index 3, the n.
        out += "abtnvfr"[c - '\a'];
      } else {
        appendHex(out, "\\x", c, 2);
      }
      ++i;
      continue;
    }
    const Utf8Char u = decodeUtf8(text.substr(i));
    if (!u.valid) {
      appendHex(out, "\\x", c, 2);  // each byte of an ill-formed sequence on its own
      ++i;
    } else if (isPrintable(u.codePoint)) {
      out.append(text.substr(i, u.length));
      i += u.length;
    } else {
      if (u.codePoint < 0x10000) {
        appendHex(out, "\\u", u.codePoint, 4);
      } else {
        appendHex(out, "\\U", u.codePoint, 8);
      }
      i += u.length;
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendQuoted(out, text);
  return out;
}

}  // namespace vorna
