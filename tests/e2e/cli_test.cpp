// The command frame as a user meets it: the real binary, its output streams and exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

// Matches may overlap, because each search restarts one character after the last hit: "aaa" holds
// "aa" twice. An empty part is found at each position, which gives text.size() + 1.
size_t countOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The bound includes text.size(), so text ending in a newline yields a last empty string:
  // "a\nb\n" gives "a", "b" and "". Empty text gives one empty line.
  while (start <= text.size()) {
    // std::min turns npos into the text's size, so a last line without a newline is still returned
    // whole.
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// GoogleTest builds a new fixture object for each test, so no test sees files or settings that
// another one left in its sandbox.
class CliTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return runVorna(sandbox_, std::move(args)); }

  Sandbox sandbox_;
};

// The names listed under "Available Commands:".
std::vector<std::string> listedCommands(const std::string& help) {
  std::vector<std::string> names;
  size_t at = help.find("Available Commands:\n");
  // Without the heading the list is empty, and an empty list counts as sorted; the caller must
  // also look for names it expects.
  if (at == std::string::npos) return names;
  at = help.find('\n', at) + 1;
  // Entries are indented by two spaces, so the first line that is not indented ends the list. At
  // the end of the text compare sees an empty piece and the loop stops too.
  while (help.compare(at, 2, "  ") == 0) {
    const size_t end = help.find(' ', at + 2);
    names.push_back(help.substr(at + 2, end - at - 2));
    at = help.find('\n', at) + 1;
  }
  return names;
}

TEST_F(CliTest, AloneItPrintsRootHelpWithCommandsSortedByName) {
  const RunResult bare = run({});
  EXPECT_EQ(bare.exitCode, 0);
  EXPECT_EQ(bare.err, "");
  // rfind with position 0 can match only at the very start, so this is a prefix test that leaves
  // the rest of the help text open.
  EXPECT_EQ(bare.out.rfind("TRUV vorna monorepo toolkit\n\nUsage:\n  vorna [command]\n", 0), 0u)
      << bare.out;
  const std::vector<std::string> names = listedCommands(bare.out);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << bare.out;
  // These names also prove that the list was really parsed; the sort check alone would pass on an
  // empty one.
  for (const char* expected : {"agent", "artifact", "forgejo", "help"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
  EXPECT_NE(bare.out.find("\n  -h, --help   help for vorna\n"), std::string::npos);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"help"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, bare.out);
  }
}

TEST_F(CliTest, HelpBelowAGroupGoesToStandardOutputWithStatusZero) {
  const RunResult help = run({"agent", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Agent session utilities (relay registration, wakeup listener)\n\n"
                           "Usage:\n  vorna agent [command]\n",
                           0),
            0u)
      << help.out;
  // An unknown word below a group is no error: "agent foo" prints the group's help with status 0,
  // whereas an unknown word at the root fails with status 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"agent"}, {"agent", "foo"}, {"help", "agent"}}) {
    SCOPED_TRACE(args.back());
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, help.out);
  }
}

// A flag whose help text tells its default is not given a second one; the others keep theirs.
TEST_F(CliTest, EachFlagShowsOneDefaultInHelp) {
  const RunResult help = run({"agent", "wakeup", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("local port for the wakeup listener (default: auto-detected from "
                          "worktree path)\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("(default \"http://127.0.0.1:18081\")"), std::string::npos);
  for (const std::string& line : splitLines(help.out)) {
    // The searched text stops before the colon or the space, so it counts both the hand-written
    // "(default: ..." and the appended "(default "..."" on one line.
    EXPECT_LE(countOf(line, "(default"), 1u) << line;
  }
}

TEST_F(CliTest, AFailureShowsTheMessageTwiceAroundTheUsageAndExitsOne) {
  struct Case {
    std::vector<std::string> args;
    std::string useLine;
    std::string message;
  };
  // The cases cover an exact argument count, a range, a missing required flag, an unknown flag and
  // a value that the command itself rejects; all of them must leave through the same output frame.
  const Case cases[] = {
      {{"agent", "opened-pr"},
       "vorna agent opened-pr <pr> [flags]",
       "accepts 1 arg(s), received 0"},
      {{"comment", "a", "b", "c"},
       "vorna comment [repo] <issue> [flags]",
       "accepts between 1 and 2 arg(s), received 3"},
      {{"pr", "create", "--body", "b"},
       "vorna pr create [flags]",
       R"(required flag(s) "title" not set)"},
      {{"agent", "opened-pr", "7", "--bogus"},
       "vorna agent opened-pr <pr> [flags]",
       "unknown flag: --bogus"},
      // A string-array value reaches the command whole: commas do not split it.
      {{"dispatcher", "run", "--no-relay", "--slot", "a,b"},
       "vorna dispatcher run [flags]",
       R"(invalid --slot "a,b": expected name=URL)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage:\n  " + c.useLine + "\n"))
        << r.err;
    // The blank line required before the message keeps the opening "Error: " line from satisfying
    // this check, so the message really has to appear a second time after the usage text.
    EXPECT_TRUE(r.err.ends_with("\n\n" + c.message + "\n")) << r.err;
  }
}

TEST_F(CliTest, AnUnknownCommandGetsAHintAndASuggestion) {
  struct Case {
    const char* word;
    std::string message;
  };
  const Case cases[] = {
      {"agnet", "unknown command \"agnet\" for \"vorna\"\n\nDid you mean this?\n\tagent\n"},
      {"frobnicate", "unknown command \"frobnicate\" for \"vorna\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const RunResult r = run({c.word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // The whole stream is compared. The message for "agnet" ends in its own newline, so a blank
    // line precedes "Run 'vorna --help'", and the suggestion is repeated at the end with the
    // message.
    EXPECT_EQ(r.err,
              "Error: " + c.message + "\nRun 'vorna --help' for usage.\n" + c.message + "\n");
  }
}

TEST_F(CliTest, CommandPathsSayVornaWhateverTheFileIsCalled) {
  const std::filesystem::path renamed = sandbox_.path("mt");
  std::filesystem::create_symlink(kVornaBinary, renamed);
  // The program is started through the symlink, so its own file name reads "mt", yet the usage
  // line must still begin with "vorna".
  const RunResult r = runInSandbox(sandbox_, {renamed.string(), "agent", "opened-pr"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("\n  vorna agent opened-pr <pr> [flags]\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorna::testing
