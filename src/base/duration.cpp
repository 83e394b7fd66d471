#include "base/duration.h"

#include <cstdint>

#include "base/error.h"
#include "base/quote.h"

namespace vorna {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
    {"\xce\xbcs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view text) { return Error("time: invalid duration " + quote(text)); }

// Consumes leading digits into value; false when it would pass 2^63.
bool leadingInt(std::string_view& s, uint64_t& value) {
  size_t i = 0;
  value = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (value > kMaxMagnitude / 10) return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (value > kMaxMagnitude) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; digits past int64 precision are dropped.
void leadingFraction(std::string_view& s, uint64_t& value, double& scale) {
  size_t i = 0;
  value = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && isDigit(s[i]); ++i) {
    if (overflow) continue;
    if (value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = value * 10 + static_cast<uint64_t>(s[i] - '0');
    if (next > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes v / 10^precision's fraction (".25") before end, trailing zeros and an empty
// fraction left out; returns the new start and leaves the integer part in v.
char* putFraction(char* end, uint64_t& v, int precision) {
  bool printed = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>(v % 10);
    printed = printed || digit != 0;
    if (printed) *--end = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (printed) *--end = '.';
  return end;
}

char* putInt(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

}  // namespace

std::chrono::nanoseconds parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) throw invalid(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) throw invalid(text);
    const size_t before = s.size();
    uint64_t whole = 0;
    if (!leadingInt(s, whole)) throw invalid(text);
    const bool hasWhole = s.size() != before;
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t start = s.size();
      leadingFraction(s, fraction, scale);
      hasFraction = s.size() != start;
    }
    if (!hasWhole && !hasFraction) throw invalid(text);
    size_t unitLength = 0;
    while (unitLength < s.size() && s[unitLength] != '.' && !isDigit(s[unitLength])) ++unitLength;
    if (unitLength == 0) throw Error("time: missing unit in duration " + quote(text));
    const std::string_view unitName = s.substr(0, unitLength);
    s.remove_prefix(unitLength);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      throw Error("time: unknown unit " + quote(unitName) + " in duration " + quote(text));
    }
    if (whole > kMaxMagnitude / unit->nanoseconds) throw invalid(text);
    whole *= unit->nanoseconds;
    if (fraction > 0) {
      // A double is exact enough here: the fraction of one hour is at most 3.6e12 ns.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit->nanoseconds) / scale));
      if (whole > kMaxMagnitude) throw invalid(text);
    }
    total += whole;
    if (total > kMaxMagnitude) throw invalid(text);
  }
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) throw invalid(text);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string formatDuration(std::chrono::nanoseconds duration) {
  // The longest text, "-2562047h47m16.854775808s", fits easily.
  char buffer[32];
  char* const end = buffer + sizeof buffer;
  char* p = end;
  const int64_t count = duration.count();
  const bool negative = count < 0;
  uint64_t v = negative ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  if (v < 1'000'000'000) {
    // Below one second: one smaller unit with a fraction, such as 1.5ms.
    *--p = 's';
    int precision;
    if (v == 0) {
      *--p = '0';
      return std::string(p, end);
    } else if (v < 1'000) {
      precision = 0;
      *--p = 'n';
    } else if (v < 1'000'000) {
      precision = 3;
      *--p = '\xb5';  // U+00B5 micro sign, two bytes
      *--p = '\xc2';
    } else {
      precision = 6;
      *--p = 'm';
    }
    p = putFraction(p, v, precision);
    p = putInt(p, v);
  } else {
    *--p = 's';
    p = putFraction(p, v, 9);
    p = putInt(p, v % 60);
    v /= 60;
    if (v > 0) {
      *--p = 'm';
      p = putInt(p, v % 60);
      v /= 60;
      if (v > 0) {  // hours are the largest unit: days differ in length
        *--p = 'h';
        p = putInt(p, v);
      }
    }
  }
  if (negative) *--p = '-';
  return std::string(p, end);
}

}  // namespace vorna
