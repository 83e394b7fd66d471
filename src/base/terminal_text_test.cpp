#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(TerminalTextTest, ControlsAndDirectionOverridesAreShownEscapedAndOtherTextKept) {
  struct Case {
    std::string in, safe, lines;
  };
  const Case cases[] = {
      {"plain text, tabs\tand \\ stay; \xc3\xa9\xe2\x9c\x93",
       "plain text, tabs\tand \\ stay; \xc3\xa9\xe2\x9c\x93",
       "plain text, tabs\tand \\ stay; \xc3\xa9\xe2\x9c\x93"},
      {"title\x1b]0;pwned\x07 clear\x1b[2J", "title\\x1b]0;pwned\\x07 clear\\x1b[2J",
       "title\\x1b]0;pwned\\x07 clear\\x1b[2J"},
      {"a\nb\rc\x7f", "a\\x0ab\\x0dc\\x7f", "a\nb\\x0dc\\x7f"},
      // C1 controls as UTF-8 (U+009B is a one-character CSI), and a lone C1 byte.
      {"\xc2\x9b"
       "31m \xc2\x85 \x9b",
       "\\u009b31m \\u0085 \\x9b", "\\u009b31m \\u0085 \\x9b"},
      // Bidirectional embeddings, overrides and isolates; the marks U+200E/F are harmless.
      {"abc\xe2\x80\xae"
       "fed\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8f",
       "abc\\u202efed\\u2066x\\u2069\xe2\x80\x8f", "abc\\u202efed\\u2066x\\u2069\xe2\x80\x8f"},
      {"\xed\xa0\x80 \xff", "\\xed\\xa0\\x80 \\xff", "\\xed\\xa0\\x80 \\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(terminalSafe(c.in), c.safe);
    EXPECT_EQ(terminalSafeLines(c.in), c.lines);
  }
}

}  // namespace
}  // namespace vorna
