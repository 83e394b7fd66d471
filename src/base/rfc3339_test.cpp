/*
 * Checks the conversion between instants with a UTC offset and RFC 3339 text in both directions,
 * along with the layout formatter and the local-zone variants. The first three tests walk a table
 * of cases and compare results exactly, with SCOPED_TRACE adding the case's text to a failure
 * message. The local-zone test changes the TZ variable of the whole process, so it works through a
 * guard object that puts the old value back at the end of each scope.
 */
#include "base/rfc3339.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>

#include "base/error.h"

namespace vorna {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-05-01T10:00:00Z
constexpr system_clock::time_point kMayFirst{seconds(1714557600)};

TEST(Rfc3339Test, FormatsInTheTimestampsOwnOffset) {
  struct Case {
    Timestamp time;
    std::string want;
  };
  // The offset moves the shown clock and sometimes the date: -11 h turns 10:00 on May 1 into 23:00
  // on April 30. Times before 1970 must round down to the second, so 250 ms before the epoch is
  // 23:59:59 plus .75. The zero time is written with "Z" even when it carries an offset.
  const Case cases[] = {
      {{kMayFirst, 0}, "2024-05-01T10:00:00Z"},
      {{kMayFirst, 2 * 3600}, "2024-05-01T12:00:00+02:00"},
      {{kMayFirst, -(9 * 3600 + 30 * 60)}, "2024-05-01T00:30:00-09:30"},
      {{kMayFirst, -11 * 3600}, "2024-04-30T23:00:00-11:00"},
      {{kMayFirst + milliseconds(500), 0}, "2024-05-01T10:00:00.5Z"},
      {{kMayFirst + nanoseconds(120), 0}, "2024-05-01T10:00:00.00000012Z"},
      {{kMayFirst + nanoseconds(999999999), 3600}, "2024-05-01T11:00:00.999999999+01:00"},
      {{system_clock::time_point{}, 0}, "1970-01-01T00:00:00Z"},
      {{system_clock::time_point{} - milliseconds(250), 0}, "1969-12-31T23:59:59.75Z"},
      {{system_clock::time_point{seconds(951782400)}, 0}, "2000-02-29T00:00:00Z"},
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {{kZeroTime, 3600}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatRfc3339(c.time), c.want);
  }
}

// Each case checks the instant, the offset and the text written back. 12:00 at +02:00 is the
// instant 10:00Z, so it equals kMayFirst with offset 7200.
TEST(Rfc3339Test, ParsesAnyOffsetAndKeepsIt) {
  struct Case {
    std::string text;
    system_clock::time_point at;
    int offset;
    std::string formatted;  // written back
  };
  // The text written back differs from the input where several spellings mean the same: lower-case
  // letters, "+00:00" and trailing zeros. Digits after the ninth are cut, not rounded:
  // .1234567899999 gives 123456789 ns.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", kMayFirst, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01t10:00:00z", kMayFirst, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01T12:00:00+02:00", kMayFirst, 7200, "2024-05-01T12:00:00+02:00"},
      {"2024-05-01T05:30:00-04:30", kMayFirst, -16200, "2024-05-01T05:30:00-04:30"},
      {"2024-05-01T10:00:00+00:00", kMayFirst, 0, "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.5Z", kMayFirst + milliseconds(500), 0, "2024-05-01T10:00:00.5Z"},
      {"2024-05-01T10:00:00.000000001Z", kMayFirst + nanoseconds(1), 0,
       "2024-05-01T10:00:00.000000001Z"},
      {"2024-05-01T10:00:00.1234567899999Z", kMayFirst + nanoseconds(123456789), 0,
       "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.100Z", kMayFirst + milliseconds(100), 0, "2024-05-01T10:00:00.1Z"},
      {"0001-01-01T00:00:00Z", kZeroTime, 0, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Timestamp t = parseRfc3339(c.text);
    EXPECT_EQ(t.at, c.at);
    EXPECT_EQ(t.offsetSeconds, c.offset);
    EXPECT_EQ(formatRfc3339(t), c.formatted);
  }
}

TEST(Rfc3339Test, RejectsMalformedTimes) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Shape errors come first, then fields out of range. A leap second (":60") is rejected, and
  // February 29 is refused in 2023 because that is not a leap year.
  const Case cases[] = {
      {"", "not an RFC 3339 time (2006-01-02T15:04:05Z07:00)"},
      {"2024-05-01", "not an RFC 3339 time (2006-01-02T15:04:05Z07:00)"},
      {"2024-05-01 10:00:00Z", "not an RFC 3339 time (2006-01-02T15:04:05Z07:00)"},
      {"2024-5-01T10:00:00Z", "not an RFC 3339 time (2006-01-02T15:04:05Z07:00)"},
      {"2024-05-01T10:00:00", "missing zone offset"},
      {"2024-05-01T10:00:00.Z", "no digits after the decimal point"},
      {"2024-05-01T10:00:00+0200", "bad zone offset"},
      {"2024-05-01T10:00:00+24:00", "zone offset out of range"},
      {"2024-05-01T10:00:00Zx", "extra text after the time"},
      {"2024-13-01T10:00:00Z", "month out of range"},
      {"2023-02-29T10:00:00Z", "day out of range"},
      {"2024-05-01T24:00:00Z", "hour out of range"},
      {"2024-05-01T10:60:00Z", "minute out of range"},
      {"2024-05-01T10:00:60Z", "second out of range"},
      {"1200-01-01T00:00:00Z", "year out of range"},
      {"9999-12-31T23:59:59Z", "year out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseRfc3339(c.text);
      // Reached only when nothing was thrown; it records a failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The whole message is compared, so a change of wording in the parser breaks this test.
      EXPECT_EQ(std::string(e.what()), "parsing time \"" + c.text + "\": " + c.reason);
    }
  }
}

TEST(Rfc3339Test, LayoutUsesTheTimestampsOffset) {
  // 10:07:05 UTC, which reads 14:07:05 at +04:00.
  const Timestamp t{kMayFirst + seconds(7 * 60 + 5), 4 * 3600};
  EXPECT_EQ(formatTimestamp(t, "%Y-%m-%d"), "2024-05-01");
  EXPECT_EQ(formatTimestamp(t, "%Y-%m-%d %H:%M"), "2024-05-01 14:07");
  // "%%" gives one percent sign, while the unknown "%q" is copied with its percent sign.
  EXPECT_EQ(formatTimestamp(t, "%Y/%m/%d %H:%M:%S 100%% %q"), "2024/05/01 14:07:05 100% %q");
  EXPECT_EQ(formatTimestamp({kMayFirst, -11 * 3600}, "%Y-%m-%d"), "2024-04-30");
}

// Sets TZ for one test and restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The value is copied into a string because the pointer from getenv may not survive the setenv
    // below.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read the changed TZ; setenv alone does not promise that.
    tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from an empty value, so the destructor then
  // removes the variable instead of setting it.
  std::optional<std::string> old_;
};

// Each block ends the life of its guard before the next one starts, so every zone is set from the
// original state.
TEST(Rfc3339Test, LocalFormUsesTheZoneOffsetAtThatInstant) {
  {
    ScopedTimeZone zone("XYZ-05:30");  // POSIX zones count west positive: this is +05:30
    EXPECT_EQ(localOffsetSeconds(kMayFirst), 5 * 3600 + 30 * 60);
    EXPECT_EQ(formatRfc3339Local(kMayFirst + milliseconds(10)), "2024-05-01T15:30:00.01+05:30");
  }
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(formatRfc3339Local(kMayFirst), "2024-05-01T10:00:00Z");
  }
  {
    // Central European rules: summer time in May, standard time in January.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(formatRfc3339Local(kMayFirst), "2024-05-01T12:00:00+02:00");
    // May 1 is 121 days after January 1 in the leap year 2024, so 120 days back is January 2, when
    // the offset is one hour.
    EXPECT_EQ(formatRfc3339Local(kMayFirst - hours(24 * 120)), "2024-01-02T11:00:00+01:00");
  }
}

}  // namespace
}  // namespace vorna
