// `vorna pr create|list|view|merge|close` against the stand-in forge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/forge_fixture.h"

namespace vorna::testing {
namespace {

using standins::Forge;

class PrCreateTest : public ForgeCommandTest {};

TEST_F(PrCreateTest, OnABranchItOpensThePullRequestFromThatBranchIntoMain) {
  // Neither --head nor --repo is passed, so the head must come from the checked-out branch and
  // owner/name from the checkout's origin remote.
  checkoutBranch("feat/x");
  const RunResult result = vorna({"pr", "create", "--title", "Fix the flaky test"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "#1 Fix the flaky test\n" + forge_.url() + "/owner/name/pulls/1\n");
  EXPECT_EQ(result.err, "");

  // No body source was given, yet the "body" key is still sent, as an empty string.
  expectRequest(onlyRequest(), "POST", "/api/v1/repos/owner/name/pulls",
                R"({"base":"main","body":"","head":"feat/x","title":"Fix the flaky test"})");
  const auto pull = forge_.issue(kRepo, 1);
  // Stops the test here if the forge stored nothing, since the lines below dereference the
  // optional.
  ASSERT_TRUE(pull.has_value());
  EXPECT_TRUE(pull->isPull);
  EXPECT_EQ(pull->author, "env-bot");
}

TEST_F(PrCreateTest, ItTakesTheBodyFromStdinThenTheFileThenTheFlag) {
  const std::string file = sandbox_.writeFile("notes.md", "from file\n").string();
  struct Case {
    std::vector<std::string> flags;
    std::string stdinData;
    // Spliced unescaped into the expected JSON, so it is written in escaped form: the line feed
    // that ends notes.md appears as a backslash and an n.
    std::string body;
  };
  // Each case drops the strongest source of the one before: stdin beats both flags, then the file
  // beats --body, then --body stands alone.
  const Case cases[] = {
      {{"--stdin", "--body-file", file, "--body", "flag"}, "from stdin", "from stdin"},
      {{"--body-file", file, "--body", "flag"}, "", "from file\\n"},
      {{"--body", "flag"}, "", "flag"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh head for each case (topic-1, topic-2, topic-3), because the forge answers 409 to a
    // second open pull request for the same targets.
    const std::string head = "topic-" + std::to_string(++n);
    std::vector<std::string> args = {"pr",     "create", "--title", "T",
                                     "--head", head,     "--base",  "release"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult result = vorna(args, c.stdinData);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(forge_.requests().back().body, R"({"base":"release","body":")" + c.body +
                                                 R"(","head":")" + head + R"(","title":"T"})");
  }
}

TEST_F(PrCreateTest, OnADetachedHeadItSendsAnEmptyHeadAndReportsTheRefusal) {
  checkoutBranch("feat/x");
  // Detaching leaves a valid checkout without a branch name, so the lookup gives an empty string,
  // not an error. The run goes on and the refusal comes from the forge. With no checkout at all
  // the lookup itself fails, as in the "no branch" case below.
  git({"checkout", "--quiet", "--detach"});
  const RunResult result = vorna({"pr", "create", "--title", "T"});
  expectFailure(
      result, R"(create PR: Forgejo returned HTTP 422: {"message":"head and base are required"})");
  EXPECT_EQ(onlyRequest().body, R"({"base":"main","body":"","head":"","title":"T"})");
}

TEST_F(PrCreateTest, ItReportsEachFailingStepInOrder) {
  const std::string missing = sandbox_.path("missing.md").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool checkout;  // the checkout is gone from the first case without one
    bool token;
    std::string message;
  };
  // Each case supplies what the one before lacked, which exposes the next check: title,
  // repository, token, branch, body file. "no repository" also lacks a token and "no token" also
  // lacks a branch, so their messages prove which of the two is looked up first.
  const Case cases[] = {
      {"no title", {"pr", "create"}, true, true, "required flag(s) \"title\" not set"},
      {"no repository",
       {"pr", "create", "--title", "T"},
       false,
       false,
       "--repo not set and not inside a git checkout with an origin remote: pass --repo "
       "owner/name (git remote get-url origin: exit "
       "status 128)"},
      {"no token",
       {"pr", "create", "--title", "T", "--repo", kRepo},
       false,
       false,
       kNoTokenMessage},
      {"no branch",
       {"pr", "create", "--title", "T", "--repo", kRepo},
       false,
       true,
       "--head not set and could not determine current branch: exit status 128"},
      {"unreadable body file",
       {"pr", "create", "--title", "T", "--head", "h", "--body-file", missing, "--repo", kRepo},
       false,
       true,
       "reading " + missing + ": open " + missing + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all() on a path that is already gone is not an error, so the later cases can repeat
    // it.
    if (!c.checkout) std::filesystem::remove_all(sandbox_.workDir() / ".git");
    // Set or unset explicitly in each case, since the environment carries over from the case
    // before.
    if (c.token) {
      sandbox_.setEnv("FORGEJO_TOKEN", kEnvToken);
    } else {
      sandbox_.unsetEnv("FORGEJO_TOKEN");
    }
    expectFailure(vorna(c.args), c.message);
  }
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(PrCreateTest, GivenAnOpenPullRequestForTheBranchItReportsTheConflict) {
  // Seeded directly, so it makes no request. Its base is main, which is also what `pr create` uses
  // without --base, so head and base both coincide.
  forge_.addIssue(kRepo, seedPull("first", "feat/x"));
  expectFailure(
      vorna({"pr", "create", "--title", "again", "--head", "feat/x"}),
      R"(create PR: Forgejo returned HTTP 409: {"message":"pull request already exists for these targets"})");
}

class PrListTest : public ForgeCommandTest {};

TEST_F(PrListTest, ItListsPullRequestsInATableWithTitlesCutAt40Bytes) {
  // Issues and pull requests share one numbering: this takes number 1, so the two pull requests
  // below become 2 and 3.
  forge_.addIssue(kRepo, seedIssue("An issue is not listed"));
  forge_.addIssue(kRepo, seedPull(std::string(45, 'L'), "a"));
  forge_.addIssue(kRepo, seedPull(std::string(39, 'S'), "b"));
  const std::string url = forge_.url() + "/owner/name/pulls/";

  const RunResult result = vorna({"pr", "ls"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Titles fill a 40-wide column followed by one space. The 39 S's fit and are padded by one; the
  // 45 L's are cut to 36 plus "...", again 39. That is why two spaces follow either title. The
  // higher number is listed first.
  EXPECT_EQ(result.out, "INDEX  STATE      TITLE                                    URL\n" +
                            std::string(90, '-') + "\n3      open       " + std::string(39, 'S') +
                            "  " + url + "3\n2      open       " + std::string(36, 'L') + "...  " +
                            url + "2\n");
  // The alias `ls` sends the defaults of `list`: open pull requests, at most 20.
  expectRequest(onlyRequest(), "GET", "/api/v1/repos/owner/name/pulls?state=open&limit=20");
}

TEST_F(PrListTest, ItWritesJsonAndSaysWhenThereIsNothing) {
  Forge::Issue merged = seedPull("Merged one", "feat/y");
  // A merged pull request counts as closed; the JSON below has no separate field for the merge.
  merged.state = "closed";
  merged.merged = true;
  forge_.addIssue(kRepo, merged);

  const RunResult json = vorna({"pr", "list", "--state", "closed", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out,
            "[\n  {\n    \"number\": 1,\n    \"title\": \"Merged one\",\n"
            "    \"state\": \"closed\",\n    \"author\": \"slot-bot\",\n"
            "    \"head\": \"feat/y\",\n    \"base\": \"main\",\n"
            "    \"created_at\": \"2024-05-01T23:30:00-04:00\",\n"
            "    \"url\": \"" +
                forge_.url() + "/owner/name/pulls/1\"\n  }\n]\n");
  EXPECT_EQ(forge_.requests().back().query, "state=closed&limit=20");

  // The repository still holds the merged pull request, but the default state "open" filters it
  // out. JSON output stays a valid empty array while the table form prints a sentence.
  EXPECT_EQ(vorna({"pr", "list", "--json"}).out, "[]\n");
  EXPECT_EQ(vorna({"pr", "list"}).out, "No pull requests found.\n");
}

TEST_F(PrListTest, ItShowsTheForgesFirstPageOf20) {
  // Distinct heads b0 to b24 make 25 separate open pull requests, five more than the limit.
  for (int i = 0; i < 25; ++i) forge_.addIssue(kRepo, seedPull("p", "b" + std::to_string(i)));
  const RunResult json = vorna({"pr", "list", "--json"});
  // The quoted key occurs once per record, so counting it counts the records.
  EXPECT_EQ(occurrences(json.out, "\"number\""), 20u);
}

class PrViewTest : public ForgeCommandTest {};

TEST_F(PrViewTest, ItShowsBranchesWithAnArrowNoDateAndTheConversation) {
  Forge::Issue pull = seedPull("Retry uploads", "fix/upload");
  pull.body = "Retries twice.";
  forge_.addIssue(kRepo, pull);
  // The offset matters: the expected output shows 08:00, the wall clock of the +05:30 zone, where
  // a conversion to UTC would give 02:30.
  forge_.addComment(kRepo, 1, comment("ana", "LGTM", "2024-05-03T08:00:00+05:30"));

  // Used for both runs: with --comments the output must begin with exactly the plain output.
  const std::string header =
      "# #1 Retry uploads (open)\n\n@slot-bot \u00b7 fix/upload \u2192 main "
      "\u00b7 " +
      forge_.url() + "/owner/name/pulls/1\n\nRetries twice.\n";
  const RunResult plain = vorna({"pr", "view", "1"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, header);

  const RunResult withComments = vorna({"pr", "view", "1", "--comments", "--repo", kRepo});
  EXPECT_EQ(withComments.exitCode, 0) << withComments.err;
  EXPECT_EQ(withComments.out, header + "\n---\n**@ana** \u00b7 2024-05-03 08:00\n\nLGTM\n");

  const auto requests = forge_.requests();
  // The plain view costs one request and the one with --comments two. The conversation is read
  // through the issues route under the pull request's number.
  ASSERT_EQ(requests.size(), 3u);
  expectRequest(requests[0], "GET", "/api/v1/repos/owner/name/pulls/1");
  expectRequest(requests[1], "GET", "/api/v1/repos/owner/name/pulls/1");
  expectRequest(requests[2], "GET", "/api/v1/repos/owner/name/issues/1/comments");
}

TEST_F(PrViewTest, ItWrapsFailuresOfTheConversationAfterPrintingThePullRequest) {
  forge_.addIssue(kRepo, seedPull("Empty", "e"));
  struct Case {
    Forge::Operation comments;
    std::string message;
  };
  // The first answer fails as HTTP and is wrapped as "fetching"; the second succeeds with an
  // object where an array is expected and is wrapped as "parsing".
  const Case cases[] = {
      {[](Forge::Call&) { return Forge::error(500, "boom"); },
       R"(fetching comments: Forgejo returned HTTP 500: {"message":"boom"})"},
      {[](Forge::Call&) {
         return Forge::json(200, JsonRecord{{"id", 1}});
       },
       "parsing comments: expected a JSON array, got object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Replaces just the comments route, so the pull request itself is still fetched and printed.
    forge_.handle("GET", "repos/{repo}/issues/{n}/comments", c.comments);
    const RunResult result = vorna({"pr", "view", "1", "--comments"});
    EXPECT_EQ(result.exitCode, 1);
    // By the time the comments fail, the pull request is already on standard output, so the output
    // is not empty despite exit code 1. An empty body shows as a placeholder.
    EXPECT_TRUE(result.out.ends_with("/owner/name/pulls/1\n\n_(no body)_\n")) << result.out;
    EXPECT_TRUE(result.err.starts_with("Error: " + c.message + "\n")) << result.err;
  }
}

TEST_F(PrViewTest, GivenAnIssueNumberTheForgesRefusalComesBackUnwrapped) {
  // Number 1 exists, but as an issue, and the pulls route answers 404 for it. Unlike create, merge
  // and close, view adds no prefix of its own.
  forge_.addIssue(kRepo, seedIssue("An issue"));
  expectFailure(vorna({"pr", "view", "1"}),
                R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found."})");
}

class PrMergeCloseTest : public ForgeCommandTest {};

TEST_F(PrMergeCloseTest, MergeSendsTheStyleAndPrintsTheResult) {
  // Numbers 1 to 5; the test then merges 5 and 4 and tries 3.
  for (int i = 0; i < 5; ++i) forge_.addIssue(kRepo, seedPull("p", "b" + std::to_string(i)));
  const RunResult squash = vorna({"pr", "merge", "5"});
  EXPECT_EQ(squash.exitCode, 0) << squash.err;
  EXPECT_EQ(squash.out, "PR #5 merged.\n");
  // Without --style the command sends "squash".
  expectRequest(onlyRequest(), "POST", "/api/v1/repos/owner/name/pulls/5/merge",
                R"({"Do":"squash"})");
  EXPECT_EQ(forge_.issue(kRepo, 5)->mergeStyle, "squash");

  EXPECT_EQ(vorna({"pr", "merge", "4", "--style", "rebase"}).out, "PR #4 merged.\n");
  EXPECT_EQ(forge_.requests().back().body, R"({"Do":"rebase"})");

  // The style is not checked locally: "octopus" is sent and the forge refuses it.
  expectFailure(
      vorna({"pr", "merge", "3", "--style", "octopus"}),
      R"(merge PR #3: Forgejo returned HTTP 422: {"message":"[Do]: Not a valid merge style"})");
  // Relies on number 5 having been merged at the start of this test.
  expectFailure(
      vorna({"pr", "merge", "5"}),
      R"(merge PR #5: Forgejo returned HTTP 405: {"message":"The PR is already merged"})");
}

TEST_F(PrMergeCloseTest, CloseSetsTheStateAndWrapsARefusal) {
  forge_.addIssue(kRepo, seedPull("p", "b"));
  // A leading plus sign is accepted and dropped: the message and the request path both say 1.
  const RunResult result = vorna({"pr", "close", "+1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "PR #1 closed.\n");
  expectRequest(onlyRequest(), "PATCH", "/api/v1/repos/owner/name/pulls/1",
                R"({"state":"closed"})");
  EXPECT_EQ(forge_.issue(kRepo, 1)->state, "closed");

  expectFailure(
      vorna({"pr", "close", "7"}),
      R"(close PR #7: Forgejo returned HTTP 404: {"message":"The target couldn't be found."})");
}

// The number comes first: a bad one fails before git runs or the forge is asked.
TEST_F(PrMergeCloseTest, ABadNumberFailsBeforeAnyGitOrNetworkActivity) {
  sandbox_.addShim("git", 1);
  sandbox_.unsetEnv("FORGEJO_TOKEN");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"pr", "close", "abc"}, "PR number must be a positive integer, got \"abc\""},
      {{"pr", "merge", "0"}, "PR number must be a positive integer, got \"0\""},
      {{"pr", "view", "5x"}, "PR number must be a positive integer, got \"5x\""},
      {{"pr", "view"}, "accepts 1 arg(s), received 0"},
      {{"pr", "close", "1", "2"}, "accepts 1 arg(s), received 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(vorna(c.args), c.message);
  }
  EXPECT_TRUE(sandbox_.shimCalls("git").empty());
  EXPECT_TRUE(forge_.requests().empty());

  // With a good number the repository comes next (through git), then the token.
  expectFailure(vorna({"pr", "close", "1"}),
                "--repo not set and not inside a git checkout with an origin remote: pass --repo "
                "owner/name (git remote get-url origin: "
                "exit status 1)");
  // The one call is the lookup of the origin remote; the five runs with bad arguments added none.
  EXPECT_EQ(sandbox_.shimCalls("git").size(), 1u);
  expectFailure(vorna({"pr", "close", "1", "--repo", kRepo}), kNoTokenMessage);
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(PrMergeCloseTest, TheHostFlagWinsOverTheDeploymentSetting) {
  forge_.addIssue(kRepo, seedPull("p", "b"));
  const std::string host = forge_.host();
  // An address where the test's forge does not listen, so the run succeeds only if --host is
  // preferred. The flag also stands before the subcommand here, which the `pr` group must accept.
  sandbox_.setEnv("VORNA_FORGE_HOST", "127.0.0.1:1");
  const RunResult result = vorna({"pr", "--host", host, "view", "1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(forge_.requests().size(), 1u);
}

}  // namespace
}  // namespace vorna::testing
