/*
 * Checks which texts parsePositiveNumber takes as a number and which it turns down.
 */
#include "forge/command_support.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorna::forge {
namespace {

TEST(ParsePositiveNumberTest, ItAcceptsDecimalWholeNumbersOfAtLeastOne) {
  struct Case {
    const char* text;
    std::optional<int64_t> number;
  };
  // INT64_MAX is the largest value accepted and one more overflows to nothing; "007" is read as
  // decimal 7.
  const Case cases[] = {
      {"12", 12},  {"+5", 5},    {"007", 7},    {"9223372036854775807", INT64_MAX},
      {"0", {}},   {"-3", {}},   {"1x", {}},    {"", {}},
      {" 1", {}},  {"0x10", {}}, {"1_000", {}}, {"9223372036854775808", {}},
      {"+-1", {}}, {"1.0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsePositiveNumber(c.text), c.number);
  }
}

}  // namespace
}  // namespace vorna::forge
