/*
 * Checks the UTF-8 decoder, its inverse appendUtf8 and the lookup of printable characters. The
 * decoder cases cover well-formed sequences of each length and the ways a sequence can break. The
 * range tables are tested for their order as well as through isPrintable, since the search gives
 * wrong answers on unsorted ranges.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/printable_table.h"

namespace vorna {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesAndMeasuresIllFormedOnes) {
  struct Case {
    std::string bytes;
    char32_t codePoint;
    int length;
    bool valid;
  };
  // For an ill-formed sequence the length counts the bytes before the first one that cannot
  // continue it. E0 9F stops at 1, since E0 needs a second byte of at least A0, while E6 97
  // followed by "z" stops at 2.
  const Case cases[] = {
      {"A", U'A', 1, true},
      {"\xc3\xa9", 0xE9, 2, true},
      {"\xe2\x80\xa8", 0x2028, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},              // stray continuation byte
      {"\xc1\xbf", 0xFFFD, 1, false},          // overlong lead byte
      {"\xe0\x9f\x80", 0xFFFD, 1, false},      // overlong three-byte form
      {"\xed\xa0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", 0xFFFD, 1, false},  // above U+10FFFF
      {"\xf5\x80", 0xFFFD, 1, false},
      {"\xe6\x97", 0xFFFD, 2, false},  // truncated at the end
      {"\xe6\x97z", 0xFFFD, 2, false},
      {"\xf0\x9f\x98z", 0xFFFD, 3, false},
  };
  for (const Case& c : cases) {
    // Printed in a readable form, because many of these bytes are not valid text.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    const Utf8Char u = decodeUtf8(c.bytes);
    EXPECT_EQ(u.codePoint, c.codePoint);
    EXPECT_EQ(u.length, c.length);
    EXPECT_EQ(u.valid, c.valid);
    // Only valid sequences can be encoded back to the same bytes; the others all decode to U+FFFD.
    if (c.valid) {
      std::string encoded;
      appendUtf8(encoded, c.codePoint);
      EXPECT_EQ(encoded, c.bytes);
    }
  }
}

TEST(Utf8Test, PrintableRangesAreSortedAndDisjoint) {
  // The lookup is a binary search over these tables.
  uint32_t previousEnd = 0x7F;
  for (const auto& r : detail::kPrintable16) {
    EXPECT_LE(r[0], r[1]);
    // Demands a gap of at least one code point between ranges.
    EXPECT_GT(r[0], previousEnd + 1) << std::hex << r[0];  // adjacent ranges would be merged
    previousEnd = r[1];
  }
  // previousEnd carries over from the first table, so this one must begin above it.
  for (const auto& r : detail::kPrintable32) {
    EXPECT_LE(r[0], r[1]);
    EXPECT_GT(r[0], previousEnd + 1) << std::hex << r[0];
    previousEnd = r[1];
  }
  EXPECT_LE(previousEnd, 0x10FFFFu);
}

TEST(Utf8Test, PrintabilityAtRangeEdges) {
  struct Case {
    char32_t codePoint;
    bool printable;
  };
  // Neighbours on both sides of a range edge catch an off-by-one in the search. 0xFFFE and 0x10000
  // lie on either side of the switch from the 16-bit table to the 32-bit one.
  const Case cases[] = {
      {U' ', true},    {0x1F, false},   {0x7E, true},     {0x7F, false},    {0x9F, false},
      {0xA0, false},   {0xA1, true},    {0xAC, true},     {0xAD, false},    {0xAE, true},
      {0x2027, true},  {0x2028, false}, {0x202F, false},  {0x2030, true},   {0xE000, false},
      {0xF8FF, false}, {0xF900, true},  {0xFEFF, false},  {0xFFFD, true},   {0xFFFE, false},
      {0x10000, true}, {0x1F600, true}, {0xE0001, false}, {0xF0000, false}, {0x10FFFF, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codePoint));
    EXPECT_EQ(isPrintable(c.codePoint), c.printable);
  }
}

}  // namespace
}  // namespace vorna
