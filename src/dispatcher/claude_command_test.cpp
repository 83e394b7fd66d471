/*
 * Tables of input and expected result pin down both command parsers, including letter case, white
 * space and text that holds no command.
 */
#include "dispatcher/claude_command.h"

#include <gtest/gtest.h>

namespace vorna::dispatcher {
namespace {

TEST(ParseClaudeCommandTest, FindsTheFirstCommandAndItsFirstLine) {
  struct Case {
    const char* comment;
    ClaudeCommand want;
  };
  // A stop word must be the whole line: "stop." stays an ordinary intent, yet "cancel \n more"
  // stops because the line is cut before it is compared. A second "/claude" on the line is kept as
  // intent text, and U+3000 and U+00A0 are trimmed like spaces.
  const Case cases[] = {
      {"/claude fix the flaky test", {"fix the flaky test", false, true}},
      {"/CLAUDE Stop", {"", true, true}},
      {"/claude  cancel \n more", {"", true, true}},
      {"/claude stop.", {"stop.", false, true}},
      {"/claude", {"", false, true}},
      {"please /claude\n\nfix the build\nthanks", {"fix the build", false, true}},
      {"x/Claudefix It", {"fix It", false, true}},
      {"> /claude quoted\r\nrest", {"quoted", false, true}},
      {"/claude first /claude second", {"first /claude second", false, true}},
      {"/claude \u3000Fix Bug\u00a0", {"Fix Bug", false, true}},
      {"no command here", {"", false, false}},
      {"/clau de", {"", false, false}},
      {"", {"", false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    EXPECT_EQ(parseClaudeCommand(c.comment), c.want);
  }
}

TEST(ParseBangClaudeTest, TakesOnlyLinesThatStartWithThePrefix) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  };
  // Text before the prefix gives nullopt, unlike in forge comments; a bare prefix still counts as
  // a request and gets the placeholder intent.
  const Case cases[] = {
      {"!Claude  please rebase", "please rebase"},
      {"  !CLAUDE fix it \n", "fix it"},
      {"!claude", "(no specific instructions)"},
      {"!claude   \t", "(no specific instructions)"},
      {"hello !claude", std::nullopt},
      {"claude do it", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parseBangClaude(c.body), c.want);
  }
}

}  // namespace
}  // namespace vorna::dispatcher
