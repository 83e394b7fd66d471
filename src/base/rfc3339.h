#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorna {

// The zero time, 0001-01-01T00:00:00Z: "never". It lies outside the nanosecond range of
// system_clock (years 1678 to 2261), so it is kept as the smallest time point.
inline constexpr std::chrono::system_clock::time_point kZeroTime =
    std::chrono::system_clock::time_point::min();

// A point in time together with the UTC offset it is shown in (east of UTC positive), so a
// time read from a peer is written back with the offset the peer sent. The default value is
// the zero time.
struct Timestamp {
  std::chrono::system_clock::time_point at = kZeroTime;
  int offsetSeconds = 0;

  bool isZero() const { return at == kZeroTime; }
  bool operator==(const Timestamp&) const = default;
};

// "2024-05-01T10:00:00Z", "2024-05-01T12:00:00.5+02:00": the offset as "Z" when zero, else
// ±hh:mm; fractional seconds only when not zero, trailing zeros dropped (up to nine digits).
// The zero time is "0001-01-01T00:00:00Z".
std::string formatRfc3339(const Timestamp& time);

// The same in the local time zone's offset at that instant.
std::string formatRfc3339Local(std::chrono::system_clock::time_point time);

// Reads an RFC 3339 time with any offset ("Z" or "z" for UTC), "T" or "t" between date and
// time and any number of fractional digits (beyond nine they are cut). The result keeps the
// offset. Throws vorna::Error naming the text and what is wrong. The zero time is accepted;
// other times outside the years 1678 to 2261 are out of range.
Timestamp parseRfc3339(std::string_view text);

// Writes the time in its own offset after a small strftime-like layout: %Y (four digits),
// %m, %d, %H, %M, %S (two digits each) and %%; any other character is copied.
// formatTimestamp(t, "%Y-%m-%d %H:%M") gives "2024-05-01 14:07".
std::string formatTimestamp(const Timestamp& time, std::string_view layout);

// The local time zone's offset from UTC at the given instant, in seconds.
int localOffsetSeconds(std::chrono::system_clock::time_point time);

// The current time with the local offset: the real clock of loggers and services.
Timestamp localNow();

}  // namespace vorna
