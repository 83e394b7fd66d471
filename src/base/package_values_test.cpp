/*
 * Pins the shared sets and patterns with tables of matching and non-matching texts; each pattern
 * is reached through packageValues() and compiled when a test first uses it.
 */
#include "base/package_values.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(PackageValuesTest, SetsHoldExactlyTheirMembers) {
  const PackageValues& v = packageValues();
  for (const char* status : {"success", "failure", "cancelled", "skipped"}) {
    EXPECT_TRUE(v.terminalCiStatuses.contains(status)) << status;
  }
  // Lookups are exact: another case or the one-l spelling is not a member.
  for (const char* status : {"running", "waiting", "Success", "canceled"}) {
    EXPECT_FALSE(v.terminalCiStatuses.contains(status)) << status;
  }
  EXPECT_TRUE(v.botUsers.contains("forgejo-actions"));
  EXPECT_FALSE(v.botUsers.contains("Forgejo-Actions"));
  EXPECT_EQ(v.botUsers.size(), 1u);
}

TEST(PackageValuesTest, SlotNumberPatternCapturesTrailingDigits) {
  struct Case {
    const char* text;
    const char* digits;  // nullptr: no match
  };
  // The pattern needs a hyphen, then digits up to the end: slot-1-2 gives 2, not 1, and
  // vorna-slot-1a fails on its last letter.
  const Case cases[] = {
      {"vorna-slot-12", "12"},  {"kube-slot-3", "3"},       {"slot-1-2", "2"},
      {"vorna-slot-", nullptr}, {"vorna-slot-1a", nullptr}, {"vorna", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string digits;
    const bool matched = re2::RE2::PartialMatch(c.text, packageValues().slotNumberPattern, &digits);
    EXPECT_EQ(matched, c.digits != nullptr);
    if (c.digits != nullptr) {
      EXPECT_EQ(digits, c.digits);
    }
  }
}

TEST(PackageValuesTest, CompatibilityTokenPatternFindsTheFirstToken) {
  struct Case {
    const char* output;
    const char* token;  // nullptr: no match
  };
  // The match stops at the first character outside the class, so mct_a-rest gives mct_a; mct_
  // followed by a space fails because at least one more character of the class is needed.
  const Case cases[] = {
      {"Issued token: mct_AbC_123xyz\n", "mct_AbC_123xyz"},
      {"mct_a-rest mct_second", "mct_a"},
      {"mct_ without a body", nullptr},
      {"MCT_abc syt_abc", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    std::string_view input = c.output;
    re2::StringPiece match;
    const auto& pattern = packageValues().compatibilityTokenPattern;
    // Entry 0 of the submatches receives the whole match, so one entry is enough for a pattern
    // without groups.
    const bool found = pattern.Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1);
    EXPECT_EQ(found, c.token != nullptr);
    if (c.token != nullptr) {
      EXPECT_EQ(std::string(match), c.token);
    }
  }
}

TEST(PackageValuesTest, WebAppNamePatternWantsALowerCaseLetterFirst) {
  for (const char* ok : {"a", "my-app2", "x-"}) {
    EXPECT_TRUE(re2::RE2::FullMatch(ok, packageValues().webAppNamePattern)) << ok;
  }
  // The line feed case fails because the class has no line feed and RE2's $ by default matches
  // only at the very end of the text.
  for (const char* bad : {"", "2app", "My-app", "my_app", "-app", "app\n"}) {
    EXPECT_FALSE(re2::RE2::FullMatch(bad, packageValues().webAppNamePattern)) << bad;
  }
}

}  // namespace
}  // namespace vorna
