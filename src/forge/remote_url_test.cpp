/*
 * Checks the parsing of remote addresses on plain strings, then the git-backed lookups against a
 * real repository in a temporary directory. The fixture creates that repository before each test,
 * and the tests shape it with further git commands before calling the lookup. No remote is
 * contacted, because adding an origin and reading it back only touches the repository's
 * configuration.
 */
#include "forge/remote_url.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "sys/process.h"
#include "sys/process_runner.h"

namespace vorna::forge {
namespace {

using testing::errorOf;

TEST(ParseRemoteURLTest, GivenRemoteFormsItYieldsOwnerSlashName) {
  struct Case {
    const char* url;
    const char* repo;
  };
  const Case cases[] = {
      {"https://forge.example.org/owner/name.git", "owner/name"},
      {"https://forge.example.org/owner/name", "owner/name"},
      {"git@forge.example.org:owner/name.git", "owner/name"},
      {"ssh://git@forge.example.org:2222/owner/name.git", "owner/name"},
      {"/srv/git/owner/name", "owner/name"},
      {"../owner/name.git", "owner/name"},
      // a single path segment: the host becomes the owner
      {"https://forge.example.org/name", "forge.example.org/name"},
      // only one ".git" is removed
      {"https://forge.example.org/owner/name.git.git", "owner/name.git"},
      {"https://forge.example.org/group/sub/owner/name", "owner/name"},
      {"https://forge.example.org/", "forge.example.org/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parseRemoteURL(c.url), c.repo);
  }
}

TEST(ParseRemoteURLTest, GivenNoSlashItFailsQuotingTheURLWithoutGit) {
  struct Case {
    const char* url;
    const char* message;
  };
  // None of these has a slash, so no owner can be split off. ".git" is exactly four characters
  // long and is cut down to nothing, hence the empty quotes; the tab comes back as a visible
  // escape.
  const Case cases[] = {
      {"forge.example.org:name.git",
       R"(cannot parse repo from remote URL "forge.example.org:name")"},
      {"name", R"(cannot parse repo from remote URL "name")"},
      {".git", R"(cannot parse repo from remote URL "")"},
      {"tab\there", R"(cannot parse repo from remote URL "tab\there")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(errorOf([&] { parseRemoteURL(c.url); }), c.message);
  }
}

// A scratch git repository, removed afterwards.
class GitCheckoutTest : public ::testing::Test {
 protected:
  // Naming the first branch keeps the setup independent of the user's git configuration.
  void SetUp() override { git({"init", "--quiet", "--initial-branch=main"}); }

  void git(std::vector<std::string> args) {
    sys::Command command;
    // The identity is passed on the command line so that commits work on a machine with no git
    // user set. These options must stand before the subcommand.
    command.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.org"};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.dir = dir_;
    sys::runChecked(command);
  }

  testing::TempDir scratch_{"vorna-remote-url"};
  // Refers to scratch_, which must stay declared first because members are initialised in
  // declaration order.
  const std::filesystem::path& dir_ = scratch_.path();
  sys::SystemProcessRunner git_;
};

TEST_F(GitCheckoutTest, GivenAnOriginItInfersTheRepository) {
  git({"remote", "add", "origin", "git@forge.example.org:team/tool.git"});
  EXPECT_EQ(repoFromGitRemote(git_, dir_), "team/tool");
}

// The exit status comes from git itself, and the prefix names the command that failed.
TEST_F(GitCheckoutTest, GivenNoOriginItWrapsGitsFailure) {
  EXPECT_EQ(errorOf([&] { repoFromGitRemote(git_, dir_); }),
            "git remote get-url origin: exit status 2");
}

TEST_F(GitCheckoutTest, GivenAnOriginWithoutSlashItReportsTheParseError) {
  // Git stores this address without complaint, so the lookup succeeds and the failure comes from
  // the parser, without the git prefix.
  git({"remote", "add", "origin", "forge:tool.git"});
  EXPECT_EQ(errorOf([&] { repoFromGitRemote(git_, dir_); }),
            R"(cannot parse repo from remote URL "forge:tool")");
}

TEST_F(GitCheckoutTest, ItNamesTheCurrentBranchAndNothingOnADetachedHead) {
  // Detaching needs a commit to point at, and a new repository has none. Allowing an empty one
  // saves creating a file.
  git({"commit", "--quiet", "--allow-empty", "-m", "first"});
  git({"checkout", "--quiet", "-b", "feat/x"});
  EXPECT_EQ(currentGitBranch(git_, dir_), "feat/x");
  git({"checkout", "--quiet", "--detach"});
  EXPECT_EQ(currentGitBranch(git_, dir_), "");
}

}  // namespace
}  // namespace vorna::forge
