/*
 * Checks whole log lines against literal JSON, so that field names, key order and escaping are all
 * fixed at once. Each case goes through the same call with the component listener, which the first
 * two replace by their prefix.
 */
#include "base/json_log.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorna {
namespace {

// 14:07:05 UTC plus an offset of 7200 seconds, hence 16:07:05+02:00 in the expected lines.
const Timestamp kTime{std::chrono::system_clock::time_point(std::chrono::seconds(1714572425)),
                      7200};

TEST(JsonLogTest, NamesTheFieldsALineCarries) {
  struct Case {
    std::string text;
    std::string slot;
    std::string expected;
  };
  const Case cases[] = {
      {"dispatcher: queue drain: assigned issue=7 repo=o/r to slot=slot-2", "",
       R"({"component":"dispatcher","issue":7,"message":"queue drain: assigned issue=7 repo=o/r to slot=slot-2","outcome":"assigned","repository":"o/r","slot":"slot-2","time":"2024-05-01T16:07:05+02:00"})"},
      {"matrix sync: sync error: boom — retrying in 5s", "",
       R"({"component":"matrix sync","message":"sync error: boom — retrying in 5s","time":"2024-05-01T16:07:05+02:00"})"},
      // Text from the network stays text; a number beyond 64 bits is no issue.
      {"refused dispatch event from 1.2.3.4: \"x\"\n\x01 issue=99999999999999999999 \xff", "s",
       R"({"component":"listener","message":"refused dispatch event from 1.2.3.4: \"x\"\n\u0001 issue=99999999999999999999 �","outcome":"refused","slot":"s","time":"2024-05-01T16:07:05+02:00"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string line = jsonLogLine(kTime, "listener", c.text, c.slot);
    EXPECT_EQ(line, c.expected);
    // The raw newline in the third case has to leave as an escape, since one record must stay on
    // one line.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(parseJson(line).is_object());
  }
  EXPECT_THROW(parseLogFormat("JSON"), std::exception);
  EXPECT_EQ(parseLogFormat("json"), LogFormat::kJson);
}

}  // namespace
}  // namespace vorna
