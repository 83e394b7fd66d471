/*
 * Checks duration parsing and formatting against tables of texts and nanosecond counts, then
 * checks that parsing undoes formatting. Each row runs under a trace with its own text or value,
 * so a failure names the row. Values at or just past the limits of int64 go through all four
 * tests, because the sign decides there whether a magnitude fits.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/error.h"

namespace vorna {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The magnitude 2^63 is valid only with a minus sign: kMin has no positive counterpart in int64.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseDurationTest, ReadsNumbersWithUnits) {
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // Digits may be missing on one side of the point, and a repeated unit simply adds up, as in
  // "1h1h". The nineteen threes differ from a third by less than a double can hold, so that
  // fraction of an hour gives exactly 1.2e12 ns, or 20 minutes.
  const Case cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"15s", seconds(15)},
      {"300ms", milliseconds(300)},
      {"1h30m", minutes(90)},
      {"1.5h", minutes(90)},
      {"2h45m30.5s", hours(2) + minutes(45) + milliseconds(30500)},
      {"-1.5h", -minutes(90)},
      {"+5m", minutes(5)},
      {"1.s", seconds(1)},
      {".5s", milliseconds(500)},
      {"1ns", nanoseconds(1)},
      {"2us", microseconds(2)},
      {"2\xc2\xb5s", microseconds(2)},
      {"2\xce\xbcs", microseconds(2)},
      {"1h1h", hours(2)},
      {"0.000000001s", nanoseconds(1)},
      {"0.3333333333333333333h", nanoseconds(1'200'000'000'000)},
      {"1.00000000000000000000000000001s", seconds(1)},  // excess fraction digits dropped
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Catching the error here turns an unwanted rejection into a failure of this row, and the loop
    // goes on.
    try {
      EXPECT_EQ(parseDuration(c.text).count(), c.want.count());
    } catch (const Error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(ParseDurationTest, RejectsMalformedTextWithTheParserMessage) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A unit name runs up to the next digit or point, so "1h-5m" is read as 1 with the unit "h-".
  // 2562048h would be 9223372800000000000 ns, past 2^63. In the last row each number fits by
  // itself, but the sum is 2^63, which is refused without a minus sign.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"abc", R"(time: invalid duration "abc")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"3d", R"(time: unknown unit "d" in duration "3d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"5hours", R"(time: unknown unit "hours" in duration "5hours")"},
      {"1\n", R"(time: unknown unit "\n" in duration "1\n")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"9223372036854775807ns1ns", R"(time: invalid duration "9223372036854775807ns1ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseDuration(c.text);
      // Reached only when the parser returned instead of throwing.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

TEST(FormatDurationTest, WritesLargestUnitsFirst) {
  struct Case {
    nanoseconds value;
    std::string want;
  };
  // From one second up, the units below the largest one are written even when zero, as in
  // "8h0m0s". A fraction loses only its trailing zeros, so one nanosecond past the hour keeps all
  // nine digits.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(2), "2ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(300), "300ms"},
      {microseconds(1250), "1.25ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(15), "15s"},
      {seconds(90), "1m30s"},
      {-seconds(90), "-1m30s"},
      {minutes(30), "30m0s"},
      {hours(1), "1h0m0s"},
      {hours(8), "8h0m0s"},
      {hours(1) + nanoseconds(1), "1h0m0.000000001s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.value), c.want);
  }
}

TEST(FormatDurationTest, OutputParsesBackToTheSameValue) {
  // 999'999 ns is the last count before the unit changes to ms; it is written as 999.999 with the
  // micro unit.
  const nanoseconds values[] = {nanoseconds(1),   nanoseconds(999'999),
                                seconds(59),      hours(2) + minutes(45) + milliseconds(30500),
                                -minutes(90),     nanoseconds(kMax),
                                nanoseconds(kMin)};
  for (const nanoseconds v : values) {
    SCOPED_TRACE(v.count());
    EXPECT_EQ(parseDuration(formatDuration(v)), v);
  }
}

}  // namespace
}  // namespace vorna
