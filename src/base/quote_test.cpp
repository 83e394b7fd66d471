#include "base/quote.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(QuoteTest, EscapesLikeTheMessageFormat) {
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"main", R"("main")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      // Bytes that are not UTF-8: stray continuation, overlong form, encoded surrogate,
      // truncated sequence at the end.
      {"a\x80z", R"("a\x80z")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"x\xe6\x97", R"("x\xe6\x97")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      // Non-printable code points.
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"a\xc2\xa0"
       "b",
       R"("a\u00a0b")"},            // no-break space
      {"\xc2\xad", R"("\u00ad")"},  // soft hyphen
      {"\xe2\x80\x80\xe2\x80\x8b", R"("\u2000\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xae", R"("\u2028\u202e")"},
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xef\xbf\xbe\xef\xbf\xbf", R"("\ufffe\uffff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.input), c.want);
  }
}

TEST(QuoteTest, AppendKeepsWhatIsAlreadyThere) {
  std::string out = "branch ";
  appendQuoted(out, "feat/\"x\"");
  EXPECT_EQ(out, R"(branch "feat/\"x\"")");
}

}  // namespace
}  // namespace vorna
