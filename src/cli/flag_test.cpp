/*
 * Checks flag parsing, defaults and declaration rules through the public interface of Flag,
 * FlagSet and the two free parsers. The number and default-text tests run tables of cases and
 * trace the current entry, so a failure names its input. Error texts are compared in full where
 * users would see them, which makes the wording part of the tested behaviour.
 */
#include "cli/flag.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorna::cli {
namespace {

using namespace std::chrono_literals;

// Covers both signs, each base prefix, the bare leading zero for octal, and underscores. The two
// minimum values prove that the negative side accepts a magnitude one above the positive maximum.
TEST(FlagTest, IntegersAreReadLikeGoLiterals) {
  struct Case {
    const char* text;
    int bits;
    int64_t want;
  };
  const Case cases[] = {
      {"42", 32, 42},
      {"+7", 32, 7},
      {"-2147483648", 32, INT32_MIN},
      {"0x1F", 32, 31},
      {"0X1f", 32, 31},
      {"0o17", 32, 15},
      {"017", 32, 15},
      {"0b101", 32, 5},
      {"0", 32, 0},
      {"1_000", 32, 1000},
      {"0x_ff", 32, 255},
      {"9000000000", 64, 9000000000},
      {"-9223372036854775808", 64, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseFlagInt(c.text, c.bits), c.want);
  }
}

// Separates the two failures: text that is no number, and a number that doesn't fit.
TEST(FlagTest, BadIntegersGiveTheLibraryMessage) {
  struct Case {
    const char* text;
    int bits;
    const char* message;
  };
  // The range cases stop at different checks. 2147483648 fits the unsigned bound of the digit loop
  // and fails only the final signed check, while 99999999999999999999 is beyond 64 bits and stops
  // inside the loop.
  const Case cases[] = {
      {"abc", 32, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"", 32, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"-", 32, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"12a", 32, R"(strconv.ParseInt: parsing "12a": invalid syntax)"},
      {"08", 32, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 32, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"1__0", 32, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"_1", 32, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1_", 32, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"1.5", 32, R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"2147483648", 32, R"(strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"-2147483649", 32, R"(strconv.ParseInt: parsing "-2147483649": value out of range)"},
      {"9223372036854775808", 64,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999", 64,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseFlagInt(c.text, c.bits);
      // Reached only if the parser returned; without it, a wrongly accepted text would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Listing tRUE among the bad texts pins that matching is by exact spelling and not by ignoring
// case.
TEST(FlagTest, BooleansAcceptTheUsualSpellingsOnly) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(parseFlagBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_FALSE(parseFlagBool(f)) << f;
  }
  for (const char* bad : {"yes", "tRUE", "", "2"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseFlagBool(bad), Error);
  }
  try {
    parseFlagBool("maybe");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), R"(strconv.ParseBool: parsing "maybe": invalid syntax)");
  }
}

// The first value contains a comma and must come back as one element. The default entry must
// vanish on the first set and not lead the list.
TEST(FlagTest, StringArrayReplacesItsDefaultThenAppendsWithoutSplitting) {
  Flag flag("slot", 0, "", FlagType::StringArray, std::vector<std::string>{"default"});
  EXPECT_EQ(std::get<std::vector<std::string>>(flag.value()), std::vector<std::string>{"default"});
  flag.set("a=http://x,y");
  flag.set("b");
  EXPECT_TRUE(flag.changed());
  EXPECT_EQ(std::get<std::vector<std::string>>(flag.value()),
            (std::vector<std::string>{"a=http://x,y", "b"}));
  // Reset must bring back the default, not an empty list, although two values were stored.
  flag.reset();
  EXPECT_FALSE(flag.changed());
  EXPECT_EQ(std::get<std::vector<std::string>>(flag.value()), std::vector<std::string>{"default"});
}

// Zero values must give an empty text, since help prints a default only when there is one. The
// array case mixes a plain value, one with a comma and one with quotes, so only the last two get
// quoted.
TEST(FlagTest, DefaultTextIsEmptyForZeroValuesAndGoFormattedOtherwise) {
  struct Case {
    FlagType type;
    Flag::Value def;
    const char* want;
  };
  const Case cases[] = {
      {FlagType::String, std::string(), ""},
      {FlagType::String, std::string("lorimand/vorna"), R"("lorimand/vorna")"},
      {FlagType::String, std::string("say \"hi\""), R"("say \"hi\"")"},
      {FlagType::Int, int64_t{0}, ""},
      {FlagType::Int, int64_t{19999}, "19999"},
      {FlagType::Int64, int64_t{-1}, "-1"},
      {FlagType::Bool, false, ""},
      {FlagType::Bool, true, "true"},
      {FlagType::Duration, std::chrono::nanoseconds(0), ""},
      {FlagType::Duration, std::chrono::nanoseconds(1h), "1h0m0s"},
      {FlagType::Duration, std::chrono::nanoseconds(15s), "15s"},
      {FlagType::StringArray, std::vector<std::string>{}, ""},
      {FlagType::StringArray, std::vector<std::string>{"a", "b,c", "say \"x\""},
       R"([a,"b,c","say ""x"""])"},
  };
  for (const Case& c : cases) {
    // Each case's `def` must hold the alternative that belongs to its type, because defaultText
    // reads it by type.
    Flag flag("f", 0, "", c.type, c.def);
    SCOPED_TRACE(std::string(flag.typeName()) + " " + c.want);
    EXPECT_EQ(flag.defaultText(), c.want);
  }
}

// One attempt repeats the name with no shorthand, the other repeats only the shorthand, so each
// half of the duplicate check is proved by itself.
TEST(FlagTest, RedefiningANameOrShorthandIsRefused) {
  FlagSet set;
  set.addString("namespace", "", "Kubernetes namespace", 'n');
  EXPECT_THROW(set.addBool("namespace", false, ""), Error);
  EXPECT_THROW(set.addInt("number", 0, "", 'n'), Error);
  set.addInt("limit", 100, "");
  // The refused declarations must not have disturbed the first flag: n still leads to "namespace".
  ASSERT_NE(set.findShorthand('n'), nullptr);
  EXPECT_EQ(set.findShorthand('n')->name(), "namespace");
  EXPECT_EQ(set.find("limit")->type(), FlagType::Int);
  EXPECT_EQ(set.find("missing"), nullptr);
}

}  // namespace
}  // namespace vorna::cli
