/*
 * Percent-encodes text for URLs, one byte at a time, so a multi-byte character becomes several %XX
 * groups. Two tables built at compile time say which bytes stay, and appendEscaped applies
 * whichever one the caller passes.
 */
#include "base/url.h"

#include <array>
#include <cstdint>

#include "base/text.h"

namespace vorna {
namespace {

enum class Form { kPathSegment, kQuery };

constexpr std::array<bool, 256> makeKeepTable(Form form) {
  std::array<bool, 256> keep{};
  for (int c = 'A'; c <= 'Z'; ++c) keep[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) keep[c] = true;
  for (int c = '0'; c <= '9'; ++c) keep[c] = true;
  // The cast matters where char is signed: a table index must not be negative.
  for (char c : {'-', '_', '.', '~'}) keep[static_cast<uint8_t>(c)] = true;
  if (form == Form::kPathSegment) {
    for (char c : {'$', '&', '+', ':', '=', '@'}) keep[static_cast<uint8_t>(c)] = true;
  }
  return keep;
}

constexpr auto kKeepInPath = makeKeepTable(Form::kPathSegment);
constexpr auto kKeepInQuery = makeKeepTable(Form::kQuery);

void appendEscaped(std::string& out, std::string_view text, const std::array<bool, 256>& keep,
                   bool blankAsPlus) {
  for (const char ch : text) {
    const auto c = static_cast<uint8_t>(ch);
    if (keep[c]) {
      // In the query form a literal "+" is not kept and becomes %2B, so it can't be confused with
      // a blank.
      out += ch;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      appendPercentEncoded(out, c);
    }
  }
}

}  // namespace

std::string escapePathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, kKeepInPath, false);
  return out;
}

std::string escapeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text, kKeepInQuery, true);
  return out;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const std::string& value : list) {
      // Each pair writes at least "=", so out is empty only before the first one, even if name and
      // value are empty. Since "&" and "=" are escaped inside names and values, the separators
      // stay unambiguous.
      if (!out.empty()) out += '&';
      appendEscaped(out, name, kKeepInQuery, true);
      out += '=';
      appendEscaped(out, value, kKeepInQuery, true);
    }
  }
  return out;
}

}  // namespace vorna
