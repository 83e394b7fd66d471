#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorna {

// Parses a duration written as an optionally signed sequence of decimal numbers, each with an
// optional fraction and a unit: ns, us (or µs), ms, s, m, h — "300ms", "1.5h", "2h45m30.5s",
// "-1.5h". "0" needs no unit. Throws vorna::Error:
//   time: invalid duration "<text>"
//   time: missing unit in duration "<text>"
//   time: unknown unit "<unit>" in duration "<text>"
// with the texts in the %q form (see quote.h). Values beyond the int64 nanosecond range are
// invalid.
std::chrono::nanoseconds parseDuration(std::string_view text);

// Writes a duration the way parseDuration reads it: hours, minutes and (possibly fractional)
// seconds, larger units left out while zero — "1h0m0s", "30m0s", "1m30s", "1.5s", "0s"; below
// one second a single smaller unit — "300ms", "1.5µs", "2ns"; a leading "-" when negative.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace vorna
