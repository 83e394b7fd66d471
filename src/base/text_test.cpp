/*
 * Checks the text helpers on the inputs where bytes and characters part ways: multi-byte
 * characters, stray bytes and sequences cut short. Most tests run tables of cases, with
 * SCOPED_TRACE or a streamed message naming the one that failed. The sample strings are written as
 * byte escapes, so the byte limits in the truncation tests can be checked by hand against the
 * sizes noted beside them.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

const std::string kCafe = "caf\xc3\xa9";                // 4 characters, 5 bytes
const std::string kNihon = "\xe6\x97\xa5\xe6\x9c\xac";  // 2 characters, 6 bytes
const std::string kEmoji = "\xf0\x9f\x98\x80";          // 1 character, 4 bytes

TEST(TextTest, CountsAndPadsByCharacters) {
  struct Case {
    std::string text;
    size_t count;
    size_t width;
    std::string padded;
  };
  const Case cases[] = {
      {"", 0, 3, "   "},
      {"open", 4, 6, "open  "},
      {kCafe, 4, 6, kCafe + "  "},
      {kNihon + kEmoji, 3, 4, kNihon + kEmoji + " "},
      {"closed-for-good", 15, 6, "closed-for-good"},  // longer values are not cut
      {"exact", 5, 5, "exact"},
      {"a\xff\x80z", 4, 5, "a\xff\x80z "},  // stray bytes count one each
      {"x\xe6\x97", 3, 4, "x\xe6\x97 "},    // a truncated sequence too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(charCount(c.text), c.count);
    // Expected blanks are width minus characters, not bytes: the 10 bytes of kNihon + kEmoji are 3
    // characters, so width 4 adds one.
    EXPECT_EQ(padRight(c.text, c.width), c.padded);
  }
}

TEST(TextTest, TruncatesAtCharacterBoundaries) {
  EXPECT_EQ(truncateChars(kCafe + "!", 4), kCafe);
  EXPECT_EQ(truncateChars(kNihon, 1), "\xe6\x97\xa5");
  EXPECT_EQ(truncateChars("ab", 5), "ab");
  EXPECT_EQ(truncateChars("ab", 0), "");

  EXPECT_EQ(truncateBytes(kCafe, 4), "caf");  // é would end at byte 5
  EXPECT_EQ(truncateBytes(kCafe, 5), kCafe);
  // The second character would end at byte 6, past the limit of 5, so only the first three bytes
  // remain.
  EXPECT_EQ(truncateBytes(kNihon, 5), "\xe6\x97\xa5");
  EXPECT_EQ(truncateBytes(kEmoji, 3), "");
  // Each stray byte is a character of its own, so the cut may fall between them.
  EXPECT_EQ(truncateBytes("a\xff\xfe", 2), "a\xff");
}

TEST(TextTest, EllipsizesTextsLongerThanTheLimit) {
  struct Case {
    std::string text;
    size_t maxBytes, keepBytes;
    std::string marker;
    std::string want;
  };
  // The lengths sit around the 49-byte limit: 49 passes untouched, while 50 is the first to be cut
  // and drops to 46 plus the marker.
  const std::string b49(49, 'b');
  const std::string b50(50, 'b');
  const std::string b52(52, 'b');
  const Case cases[] = {
      {b49, 49, 46, "...", b49},  // a 49-byte title is shown whole
      {b50, 49, 46, "...", std::string(46, 'b') + "..."},
      {b52, 49, 46, "...", std::string(46, 'b') + "..."},
      {std::string(39, 'c'), 39, 36, "...", std::string(39, 'c')},
      {std::string(45, 'c'), 39, 36, "...", std::string(36, 'c') + "..."},
      {"refs/heads/main", 14, 13, "\xe2\x80\xa6", "refs/heads/ma\xe2\x80\xa6"},
      {"refs/heads/mai", 14, 13, "\xe2\x80\xa6", "refs/heads/mai"},
      // A cut inside "é" moves back to the character boundary.
      {std::string(45, 'x') + kCafe, 49, 46, "...", std::string(45, 'x') + "c..."},
      {std::string(44, 'x') + kNihon, 49, 46, "...", std::string(44, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // In the last case the text has 50 bytes and byte 46 lies inside the first three-byte
    // character, so the cut falls back to 44.
    EXPECT_EQ(ellipsize(c.text, c.maxBytes, c.keepBytes, c.marker), c.want);
  }
}

TEST(TrimSpaceTest, ItTrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trimSpace(" \t\n{\"a\": 1}\r\n"), "{\"a\": 1}");
  EXPECT_EQ(trimSpace("\u00a0 a b \u3000"), "a b");
  // An invalid byte is not white space, so trimming stops at it.
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(trimSpace(" \n "), "");
}

TEST(AsciiTest, FoldsAndComparesOnlyAsciiLetters) {
  // The characters @, [ and ` adjoin the letter ranges, so an off-by-one in the range test would
  // show here.
  EXPECT_EQ(asciiLower("Content-Type \xc3\x89@[`"), "content-type \xc3\x89@[`");
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Keep-Alive", "keep-alive", true},
      {"CHUNKED", "chunked", true},
      {"", "", true},
      {"close", "closed", false},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  // "@" and "`", like "[" and "{", differ by 0x20 just as the two cases of a letter do; folding by
  // that bit alone would wrongly match them.
  for (const Case& c : cases) EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(HexTest, DigitsRoundTripInLowerCase) {
  for (unsigned v = 0; v < 16; ++v) EXPECT_EQ(hexValue(hexDigit(v)), static_cast<int>(v));
  // Only the low four bits count, so 0x1a gives the digit for 0xa.
  EXPECT_EQ(hexDigit(0x1a), 'a');
  for (char c : {'A', 'F', 'a', 'f'}) EXPECT_GE(hexValue(c), 10) << c;
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\xff'}) EXPECT_EQ(hexValue(c), -1) << c;
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string at once.
  EXPECT_EQ(toHex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(toHex(""), "");
}

TEST(TextTableTest, PadsEveryColumnButTheLastAndLetsLongValuesPush) {
  // Three widths for the four cells used below, so the last column is unpadded; the rule of 20 is
  // independent of the widths.
  const TextTable table({6, 10, 12}, 20);
  EXPECT_EQ(table.header({"index", "State", "TITLE", "author"}),
            "INDEX  STATE      TITLE        AUTHOR\n"
            "--------------------\n");
  EXPECT_EQ(table.row({"42", "open", "Fix it", "ana"}), "42     open       Fix it       ana\n");
  // The title is 4 + 1 + 2 = 7 characters, so 5 blanks fill the width of 12 and one more separates
  // the columns.
  EXPECT_EQ(table.row({"7", "closed", kCafe + " " + kNihon, "b"}),
            "7      closed     " + kCafe + " " + kNihon + "      b\n");
  EXPECT_EQ(table.row({"1234567", "open", "a title longer than twelve", "c"}),
            "1234567 open       a title longer than twelve c\n");
  // Empty cells are still padded: 5 + 1 + 10 + 1 + 12 + 1 gives the 30 blanks after "1".
  EXPECT_EQ(table.row({"1", "", "", ""}), "1                              \n");
}

}  // namespace
}  // namespace vorna
