/*
 * Checks encoding against fixed texts in both alphabets, then decoding by round trip and by a list
 * of texts it must refuse.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(Base64Test, EncodesInBothAlphabetsWithAndWithoutPadding) {
  struct Case {
    std::string data;
    Base64Alphabet alphabet;
    Base64Padding padding;
    std::string want;
  };
  // The bytes fb ff bf split into the digits 62, 63, 62, 63, the two places where the alphabets
  // differ. Thirty-two ff bytes are 256 bits: 42 full digits of 63, then four bits filled up with
  // zeros to 60, which is "8".
  const Case cases[] = {
      {"", Base64Alphabet::kStandard, Base64Padding::kPadded, ""},
      {"f", Base64Alphabet::kStandard, Base64Padding::kPadded, "Zg=="},
      {"fo", Base64Alphabet::kStandard, Base64Padding::kPadded, "Zm8="},
      {"foo", Base64Alphabet::kStandard, Base64Padding::kPadded, "Zm9v"},
      {"foob", Base64Alphabet::kStandard, Base64Padding::kUnpadded, "Zm9vYg"},
      {"fooba", Base64Alphabet::kUrl, Base64Padding::kUnpadded, "Zm9vYmE"},
      {"\xfb\xff\xbf", Base64Alphabet::kStandard, Base64Padding::kPadded, "+/+/"},
      {"\xfb\xff\xbf", Base64Alphabet::kUrl, Base64Padding::kPadded, "-_-_"},
      {"\xff\xff", Base64Alphabet::kUrl, Base64Padding::kUnpadded, "__8"},
      {std::string(32, '\xff'), Base64Alphabet::kUrl, Base64Padding::kUnpadded,
       std::string(42, '_') + "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(base64Encode(c.data, c.alphabet, c.padding), c.want);
  }
}

TEST(Base64Test, DecodesStandardTextAndRefusesAnythingElse) {
  for (const std::string data : {"", "f", "fo", "foo", "user:pass word", "\xfb\xff\xbf"}) {
    EXPECT_EQ(base64Decode(base64Encode(data, Base64Alphabet::kStandard, Base64Padding::kPadded)),
              data);
  }
  // These fail by length, misplaced "=", the URL alphabet, or whitespace, which is not skipped.
  for (const char* text : {"Zg", "Zg=", "Z===", "Zg=a", "-_-_", "Zm9v\n", "Zm 9"}) {
    EXPECT_EQ(base64Decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace vorna
