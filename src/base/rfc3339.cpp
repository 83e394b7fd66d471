/*
 * Converts between text and a Timestamp, which is an instant with its zone offset. Formatting
 * splits the instant into civil fields and runs them through a small layout language; parsing
 * reads fixed-width fields with a moving position, checks their ranges and then subtracts the
 * offset. The zero Timestamp stands for 0001-01-01T00:00:00Z in both directions. Parse errors all
 * leave through fail, which quotes the whole input.
 */
#include "base/rfc3339.h"

#include <time.h>

#include <cstdint>
#include <limits>

#include "base/error.h"
#include "base/quote.h"

namespace vorna {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A time split into its civil fields in its own offset.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  // The part below one second, 0 to 999999999.
  int64_t nanos;
};

Civil toCivil(const Timestamp& time) {
  // Year 1 is far outside what 64-bit nanoseconds around 1970 can hold, so it must not reach the
  // arithmetic below.
  if (time.isZero()) return {1, 1, 1, 0, 0, 0, 0};
  const auto local =
      std::chrono::time_point_cast<nanoseconds>(time.at) + seconds(time.offsetSeconds);
  // floor keeps times before 1970 right: one second before the epoch belongs to 1969-12-31 with
  // 86399 seconds since midnight, where rounding toward zero would give a negative remainder.
  const auto day = std::chrono::floor<days>(local);
  const std::chrono::year_month_day ymd(day);
  const nanoseconds sinceMidnight = local - day;
  const auto secs = std::chrono::duration_cast<seconds>(sinceMidnight).count();
  return {static_cast<int>(ymd.year()),           static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),       static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),  static_cast<unsigned>(secs % 60),
          (sinceMidnight - seconds(secs)).count()};
}

// Collects digits from the lowest up and then appends them reversed, padded with zeros to at least
// width: 7 with width 2 gives "07". The value must not be negative.
void putDigits(std::string& out, int64_t value, int width) {
  char buffer[20];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 || n < width);
  while (n > 0) out += buffer[--n];
}

void appendLayout(std::string& out, const Civil& c, std::string_view layout) {
  for (size_t i = 0; i < layout.size(); ++i) {
    // A percent sign at the very end has no letter after it and is copied as it is.
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    switch (layout[++i]) {
      case 'Y':
        putDigits(out, c.year, 4);
        break;
      case 'm':
        putDigits(out, c.month, 2);
        break;
      case 'd':
        putDigits(out, c.day, 2);
        break;
      case 'H':
        putDigits(out, c.hour, 2);
        break;
      case 'M':
        putDigits(out, c.minute, 2);
        break;
      case 'S':
        putDigits(out, c.second, 2);
        break;
      case '%':
        out += '%';
        break;
      default:
        // An unknown letter keeps its percent sign, so "%q" comes out unchanged.
        out += '%';
        out += layout[i];
    }
  }
}

[[noreturn]] void fail(std::string_view text, const char* reason) {
  throw Error("parsing time " + quote(text) + ": " + reason);
}

// Reads exactly `width` digits at pos.
bool readNumber(std::string_view text, size_t& pos, size_t width, int& value) {
  // pos moves only when all digits were read; value may hold a partial number after a failure.
  if (pos + width > text.size()) return false;
  value = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// Leaves pos alone on a mismatch, so callers can try 'T' and then 't' at the same place.
bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string formatRfc3339(const Timestamp& time) {
  const Civil c = toCivil(time);
  std::string out;
  // The longest usual form has 35 characters: 19 for date and time, 10 for the fraction, 6 for the
  // offset.
  out.reserve(35);
  appendLayout(out, c, "%Y-%m-%dT%H:%M:%S");
  if (c.nanos != 0) {
    int64_t nanos = c.nanos;
    int digits = 9;
    // Drops trailing zeros but keeps leading ones through the width: 5000000 becomes 5 with 3
    // digits, ".005". The loop ends because nanos is not zero.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --digits;
    }
    out += '.';
    putDigits(out, nanos, digits);
  }
  const int offset = time.isZero() ? 0 : time.offsetSeconds;
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart, so the division works on the absolute value: -19800 seconds gives
    // 330 minutes, "-05:30".
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    out += offset < 0 ? '-' : '+';
    putDigits(out, minutes / 60, 2);
    out += ':';
    putDigits(out, minutes % 60, 2);
  }
  return out;
}

std::string formatRfc3339Local(system_clock::time_point time) {
  // The offset is the one in force at the given time, not now, so summer and winter dates can
  // differ.
  return formatRfc3339(Timestamp{time, localOffsetSeconds(time)});
}

Timestamp parseRfc3339(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!readNumber(text, pos, 4, year) || !expect(text, pos, '-') ||
      !readNumber(text, pos, 2, month) || !expect(text, pos, '-') ||
      !readNumber(text, pos, 2, day) || !(expect(text, pos, 'T') || expect(text, pos, 't')) ||
      !readNumber(text, pos, 2, hour) || !expect(text, pos, ':') ||
      !readNumber(text, pos, 2, minute) || !expect(text, pos, ':') ||
      !readNumber(text, pos, 2, second)) {
    fail(text, "not an RFC 3339 time (2006-01-02T15:04:05Z07:00)");
  }
  int64_t nanos = 0;
  if (expect(text, pos, '.')) {
    int64_t scale = 100'000'000;
    const size_t start = pos;
    // ".25" adds 2 * 100000000 and 5 * 10000000, which is 250000000. After nine digits scale is 0,
    // so further digits are accepted but add nothing.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == start) fail(text, "no digits after the decimal point");
  }
  int offset = 0;
  if (expect(text, pos, 'Z') || expect(text, pos, 'z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool west = text[pos++] == '-';
    int offsetHours, offsetMinutes;
    if (!readNumber(text, pos, 2, offsetHours) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 2, offsetMinutes)) {
      fail(text, "bad zone offset");
    }
    if (offsetHours > 23 || offsetMinutes > 59) fail(text, "zone offset out of range");
    offset = (offsetHours * 3600 + offsetMinutes * 60) * (west ? -1 : 1);
  } else {
    fail(text, "missing zone offset");
  }
  if (pos != text.size()) fail(text, "extra text after the time");

  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // Tested before ok(), which would also fail for a bad month and blame the day. ok() knows month
  // lengths and leap years, so February 30 stops there.
  if (month < 1 || month > 12) fail(text, "month out of range");
  if (!ymd.ok()) fail(text, "day out of range");
  if (hour > 23) fail(text, "hour out of range");
  if (minute > 59) fail(text, "minute out of range");
  if (second > 59) fail(text, "second out of range");

  // Has to come before the range check, which would refuse year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return Timestamp{};
  }
  // Local time minus offset is UTC: 12:00:00+02:00 becomes 10:00:00.
  const int64_t utcSeconds = std::chrono::sys_days(ymd).time_since_epoch().count() * 86400 +
                             int64_t{hour} * 3600 + int64_t{minute} * 60 + second - offset;
  // Leave a second of room at each end for the fraction.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit is about 292 years either side of 1970; beyond it the nanosecond count would
  // overflow.
  if (utcSeconds > kLimit || utcSeconds < -kLimit) fail(text, "year out of range");
  const nanoseconds sinceEpoch = seconds(utcSeconds) + nanoseconds(nanos);
  return Timestamp{
      system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(sinceEpoch)),
      offset};
}

std::string formatTimestamp(const Timestamp& time, std::string_view layout) {
  std::string out;
  out.reserve(layout.size() + 8);
  appendLayout(out, toCivil(time), layout);
  return out;
}

int localOffsetSeconds(system_clock::time_point time) {
  const time_t t = system_clock::to_time_t(time);
  struct tm local;
  // A time that cannot be converted is treated as UTC.
  if (localtime_r(&t, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

Timestamp localNow() {
  // The clock is read once, so the offset belongs to the very instant returned.
  const auto now = system_clock::now();
  return Timestamp{now, localOffsetSeconds(now)};
}

}  // namespace vorna
