// What an operator's shell gets of the command tree: version, completion scripts driven by
// the shells themselves, the manual page rendered by man, and `make install`'s layout.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

// Both helpers use one sandbox, so a script or setting that a test puts there through sandbox_ is
// available to vorna and to the shells alike. sh hands its script to the named program with -c, so
// paths inside the script need their own quoting.
class CliToolingTest : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return runVorna(sandbox_, std::move(args)); }
  RunResult sh(const std::string& program, const std::string& script) {
    return runInSandbox(sandbox_, {program, "-c", script});
  }

  Sandbox sandbox_;
};

TEST_F(CliToolingTest, VersionNamesTheCommitItWasBuiltFrom) {
  const RunResult flag = run({"--version"});
  const RunResult command = run({"version"});
  ASSERT_EQ(flag.exitCode, 0) << flag.err;
  EXPECT_EQ(flag.out, command.out);
  std::smatch m;
  // regex_match has to cover the whole output including the final newline, so an extra line fails
  // here. The groups are the source description, the build type and the OpenSSL version.
  ASSERT_TRUE(std::regex_match(flag.out, m,
                               std::regex(R"(vorna (\S+) \((\w+), (OpenSSL \d+\.\d+\.\d+.*)\)\n)")))
      << flag.out;
  EXPECT_EQ(m[2], VORNA_BUILD_TYPE);
  // "<tag>-<n>-g<commit>", or the bare commit; "-dirty" for uncommitted changes.
  std::smatch commit;
  // The match results point into the searched string, and commit[1] is read further down, so the
  // description needs a named copy that outlives the search.
  const std::string description = m[1];
  // "v1.2-3-gabc1234-dirty" gives abc1234 through the "-g" branch, and a bare "abc1234" gives the
  // same through the start-of-text branch.
  ASSERT_TRUE(
      std::regex_search(description, commit, std::regex(R"((?:^|-g)([0-9a-f]{7,40})(?:-dirty)?$)")))
      << description;
  // cat-file -e reports through its exit status whether the object exists. The ^{commit} suffix
  // makes git resolve it to a commit, so the hash of a file or a tree would not pass.
  const RunResult known = sh("sh", "git -C '" + std::string(VORNA_SOURCE_DIR) + "' cat-file -e '" +
                                       commit[1].str() + "^{commit}'");
  EXPECT_EQ(known.exitCode, 0) << commit[1] << " is no commit of the checkout: " << known.err;

  const RunResult extra = run({"version", "x"});
  EXPECT_EQ(extra.exitCode, 1);
}

// Completion candidates for the words typed so far (the last one being completed), as bash
// computes them with the script of `vorna completion bash`.
std::string bashCandidates(const std::string& script, const std::string& words) {
  // Sets by hand the variables bash fills during completion, then calls _vorna with the command,
  // the current word and the previous one. For "vorna dispatcher r" COMP_CWORD is 2, so "r" is
  // completed after "dispatcher". The words go in unquoted, which lets '' stand for an empty last
  // word. Status 3 means the script registered no completion for vorna.
  return "source '" + script + "'\n" + "COMP_WORDS=(" + words +
         "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
         "COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}\n"
         "complete -p vorna >/dev/null || exit 3\n"
         "_vorna vorna \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "for c in \"${COMPREPLY[@]}\"; do printf '%s\\n' \"$c\"; done\n";
}

TEST_F(CliToolingTest, BashCompletesCommandsAndFlagsFromTheTree) {
  const RunResult script = run({"completion", "bash"});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  const fs::path file = sandbox_.writeFile("vorna.bash", script.out);
  struct Case {
    std::string words;
    std::string expected;
  };
  const Case cases[] = {
      {"vorna dis", "dispatcher\n"},
      {"vorna dispatcher run --sl", "--slot\n--slot-matrix-room\n--slot-token\n--slot-token-file\n"},
      {"vorna dispatcher r", "resume\nrun\n"},
      // A flag's value is skipped, even one spelled like a command.
      {"vorna pr --repo view list --s", "--state\n"},
      {"vorna pr ls --re", "--repo\n"},  // persistent flag of `pr`, through the alias
      {"vorna pr view 3 --c", "--comments\n"},
      {"vorna issue l", "list\nls\n"},
      {"vorna completion ''", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    const RunResult r = sh("bash", bashCandidates(file.string(), c.words));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The comparison is exact, so surplus candidates and a different order fail as well as missing
    // ones.
    EXPECT_EQ(r.out, c.expected);
  }
  // Every flag help lists for `logs`, with its short forms.
  const RunResult logs = sh("bash", bashCandidates(file.string(), "vorna logs -"));
  for (const char* flag : {"-n", "-p", "-c", "-f", "--help", "-h"}) {
    // The newline after the flag makes the candidate end there; otherwise "-c" would also be found
    // at the start of a longer name.
    EXPECT_NE(logs.out.find(std::string(flag) + "\n"), std::string::npos) << flag << logs.out;
  }
  const RunResult help = run({"logs", "--help"});
  const std::string text = help.out;
  const std::regex flagPattern(R"(\s(--[a-z0-9-]+))");
  // The expected flags are read from the help text itself, so a flag added to the command is
  // checked here without a change to the test.
  for (std::sregex_iterator it(text.begin(), text.end(), flagPattern), end; it != end; ++it) {
    EXPECT_NE(logs.out.find((*it)[1].str() + "\n"), std::string::npos) << (*it)[1];
  }

  const RunResult unknown = run({"completion", "tcsh"});
  expectFrameFailure(unknown, "unsupported shell \"tcsh\": expected bash, zsh or fish");
}

TEST_F(CliToolingTest, ZshAndFishScriptsLoadInTheirShells) {
  for (const char* shell : {"zsh", "fish"}) {
    SCOPED_TRACE(shell);
    const RunResult script = run({"completion", shell});
    ASSERT_EQ(script.exitCode, 0) << script.err;
    EXPECT_NE(script.out.find("dispatcher"), std::string::npos);
    if (!fs::exists(std::string("/usr/bin/") + shell)) continue;  // syntax checked where present
    const fs::path file = sandbox_.writeFile(std::string("vorna.") + shell, script.out);
    // With -n the shell parses the file without running it, so a syntax error shows in the exit
    // status. The comparison goes through std::string because comparing two char pointers would
    // compare addresses.
    const RunResult r =
        sh(shell, std::string(shell == std::string("zsh") ? "zsh -n '" : "fish -n '") +
                      file.string() + "'");
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

TEST_F(CliToolingTest, ManRendersTheGeneratedPageWithoutWarnings) {
  const fs::path page = fs::path(VORNA_DOCS_DIR) / "vorna.1";
  ASSERT_TRUE(fs::exists(page));
  // man wraps its text at this width. Fixing it keeps the phrases searched for below from being
  // split differently from one terminal to another.
  sandbox_.setEnv("MANWIDTH", "100");
  // -l reads the page as a local file, -P cat avoids an interactive pager, and --warnings sends
  // the formatter's complaints to standard error, which must therefore stay empty.
  const RunResult r = sh("sh", "man --warnings -P cat -l '" + page.string() + "'");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* text :
       {"vorna - TRUV vorna monorepo toolkit", "vorna dispatcher run [flags]",
        "--slot-matrix-room stringArray", "vorna completion <shell> [flags]",
        "vorna pr view <number> [flags]", "Aliases: ls.", "Required: --title."}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
  for (const char* command : {"agent wakeup", "ci workflow run", "secret grant", "webapp new"}) {
    EXPECT_NE(r.out.find(std::string("vorna ") + command + " "), std::string::npos) << command;
  }
}

TEST_F(CliToolingTest, TheSettingsFileGivesDefaultsThatVariablesOverride) {
  sandbox_.writeFile("home/.config/vorna/settings.yaml", "relay_url: https://relay.file\n");
  EXPECT_NE(run({"agent", "register", "--help"}).out.find("(default \"https://relay.file\")"),
            std::string::npos);
  // The settings file stays in place, so the new default shows that the variable wins over it.
  sandbox_.setEnv("VORNA_RELAY_URL", "https://relay.env");
  EXPECT_NE(run({"agent", "register", "--help"}).out.find("(default \"https://relay.env\")"),
            std::string::npos);
  // An unknown key in a settings file produces a warning that names the file and the key.
  // VORNA_SETTINGS selects this file instead of the one under the home directory.
  sandbox_.setEnv("VORNA_SETTINGS", sandbox_.writeFile("typo.yaml", "relay_ulr: x\n").string());
  const RunResult typo = run({"agent", "slot-info"});
  EXPECT_NE(typo.err.find("warning: settings file " + sandbox_.path("typo.yaml").string() +
                          ": unknown setting relay_ulr (ignored)\n"),
            std::string::npos)
      << typo.err;
}

TEST_F(CliToolingTest, InstallPutsExecutableManualAndCompletionsUnderPrefixAndDestdir) {
  const fs::path dest = sandbox_.makeDir("dest");
  // DESTDIR is put in front of the prefix at install time, so /opt/vorna/bin/vorna lands in
  // dest/opt/vorna/bin/vorna and the real /opt is not written.
  const RunResult r =
      sh("sh", "DESTDIR='" + dest.string() + "' cmake --install '" +
                   fs::path(VORNA_BINARY).parent_path().string() + "' --prefix /opt/vorna");
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* file :
       {"bin/vorna", "share/man/man1/vorna.1", "share/bash-completion/completions/vorna",
        "share/zsh/vendor-completions/_vorna", "share/fish/vendor_completions.d/vorna.fish"}) {
    // "opt/vorna" has no leading slash on purpose: joining an absolute path with / would discard
    // dest and look at the real system.
    EXPECT_TRUE(fs::exists(dest / "opt/vorna" / file)) << file;
  }
  // Running the installed copy shows that it still starts from its new place and reports the same
  // version as the built one.
  const RunResult installed =
      runInSandbox(sandbox_, {(dest / "opt/vorna/bin/vorna").string(), "--version"});
  EXPECT_EQ(installed.out, run({"--version"}).out);
}

}  // namespace
}  // namespace vorna::testing
