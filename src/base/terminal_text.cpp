/*
 * Copies text in one pass while replacing characters that could steer a terminal with visible
 * escapes; both public functions share the loop and differ only in whether a line feed is kept.
 */
#include "base/terminal_text.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace vorna {
namespace {

bool isBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string safeText(std::string_view text, bool keepLines) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b == '\t' || (keepLines && b == '\n')) {
        out += static_cast<char>(b);
      } else {
        out += fmt::format("\\x{:02x}", b);
      }
      ++i;
      continue;
    }
    const Utf8Char u = decodeUtf8(text.substr(i));
    // Advancing by one byte lets decoding resume at the very next one, so a valid character after
    // a stray byte is kept.
    if (!u.valid) {
      out += fmt::format("\\x{:02x}", b);
      ++i;
      continue;
    }
    if (u.codePoint <= 0x9F || isBidiControl(u.codePoint)) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(u.codePoint));
    } else {
      out.append(text.substr(i, u.length));
    }
    i += u.length;
  }
  return out;
}

}  // namespace

std::string terminalSafe(std::string_view text) { return safeText(text, false); }

std::string terminalSafeLines(std::string_view text) { return safeText(text, true); }

}  // namespace vorna
