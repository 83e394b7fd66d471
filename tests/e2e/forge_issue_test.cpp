// `vorna comment` and `vorna issue view|list|create` against the stand-in forge.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/connect_tunnel.h"
#include "e2e/forge_fixture.h"

namespace vorna::testing {
namespace {

using standins::Forge;

class CommentTest : public ForgeCommandTest {};

TEST_F(CommentTest, GivenAnIssueNumberItPostsToTheOriginsRepositoryAndPrintsTheNewID) {
  forge_.addIssue(kRepo, seedIssue("one"));
  // Takes comment id 1, so the "2" printed below can only be the id of the new comment and not the
  // issue number, which is 1.
  forge_.addComment(kRepo, 1, comment("ana", "earlier"));

  const RunResult result = vorna({"comment", "1", "--body", "Fixed <now> & \"done\""});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "2\n");
  EXPECT_EQ(result.err, "");

  expectRequest(onlyRequest(), "POST", "/api/v1/repos/owner/name/issues/1/comments",
                R"({"body":"Fixed \u003cnow\u003e \u0026 \"done\""})");
  const auto stored = forge_.issue(kRepo, 1)->comments;
  ASSERT_EQ(stored.size(), 2u);
  // The command names no author; the forge derives env-bot from the token in FORGEJO_TOKEN.
  EXPECT_EQ(stored[1].author, "env-bot");
  EXPECT_EQ(stored[1].body, "Fixed <now> & \"done\"");
}

TEST_F(CommentTest, GivenRepoAndIssueArgumentsAndStdinItPostsTheInputExactly) {
  forge_.addRepo("other/repo");
  forge_.addIssue("other/repo", seedIssue("one"));
  // Three sources name a repository here: the argument, --repo and the origin remote. The path
  // below shows that the argument wins.
  const RunResult result = vorna(
      {"comment", "other/repo", "1", "--stdin", "--repo", "ignored/repo"}, "line 1\nline 2\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "1\n");
  const Forge::Request r = onlyRequest();
  EXPECT_EQ(r.path, "/api/v1/repos/other/repo/issues/1/comments");
  // The final newline of the input is kept; nothing is trimmed on the way.
  EXPECT_EQ(r.body, R"({"body":"line 1\nline 2\n"})");
}

TEST_F(CommentTest, EveryRemoteFormNamesTheSameRepository) {
  forge_.addIssue(kRepo, seedIssue("one"));
  // The repository is taken from the last two path segments, with or without .git, a port or a
  // scheme. The host in these URLs does not decide where the request goes, since the fixture sets
  // VORNA_FORGE_HOST.
  const std::string remotes[] = {
      "https://forge.example.org/owner/name.git",
      "https://forge.example.org/owner/name",
      "ssh://git@forge.example.org:2222/owner/name.git",
      "/srv/git/owner/name",
  };
  for (const std::string& remote : remotes) {
    SCOPED_TRACE(remote);
    git({"remote", "set-url", "origin", remote});
    const RunResult result = vorna({"comment", "1", "--body", "x"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Requests pile up over the loop, so the newest one belongs to this remote.
    EXPECT_EQ(forge_.requests().back().path, "/api/v1/repos/owner/name/issues/1/comments");
  }
}

// Repository first, then the issue number, then the body, then the token; nothing reaches
// the forge when a check fails.
TEST_F(CommentTest, ItChecksRepositoryNumberBodyAndTokenInThatOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinData;
    const char* remote;  // nullptr: no checkout at all
    bool token;
    std::string message;
  };
  // Most cases carry several faults at once, and the one reported shows which check comes first.
  // "no checkout" also has issue 0, no body and no token, yet the repository is reported; "zero"
  // has a usable remote but still lacks body and token, and the number is reported.
  const Case cases[] = {
      {"no checkout",
       {"comment", "0"},
       "",
       nullptr,
       false,
       "--repo not set and not inside a git checkout with an origin remote: pass --repo "
       "owner/name (git remote get-url origin: exit "
       "status 128)"},
      {"no slash in remote",
       {"comment", "0"},
       "",
       "forge.example.org:name.git",
       false,
       "--repo not set and could not infer from git remote: cannot parse repo from remote URL "
       "\"forge.example.org:name\""},
      {"zero",
       {"comment", "0"},
       "",
       "git@f:owner/name.git",
       false,
       "issue must be a positive integer, got \"0\""},
      {"trailing letter",
       {"comment", "owner/name", "1x", "--body", "x"},
       "",
       nullptr,
       true,
       "issue must be a positive integer, got \"1x\""},
      {"both body sources",
       {"comment", "3", "--body", "x", "--stdin"},
       "y",
       "git@f:owner/name.git",
       false,
       "--body and --stdin are mutually exclusive"},
      {"empty stdin",
       {"comment", "owner/name", "3", "--stdin"},
       "",
       nullptr,
       false,
       "comment body is empty; use --body or --stdin"},
      {"no body",
       {"comment", "3"},
       "",
       "git@f:owner/name.git",
       false,
       "comment body is empty; use --body or --stdin"},
      {"no token",
       {"comment", "3", "--body", "x"},
       "",
       "git@f:owner/name.git",
       false,
       kNoTokenMessage},
      {"three arguments",
       {"comment", "a", "b", "c"},
       "",
       "git@f:owner/name.git",
       true,
       "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remote == nullptr) {
      // Cases without a remote that pass owner/name get beyond the repository check, which shows
      // that no checkout is needed then.
      std::filesystem::remove_all(sandbox_.workDir() / ".git");
    } else {
      // Brings the repository back after a case that removed it; on an existing one, git init does
      // no harm.
      git({"init", "--quiet"});
      // Run through runInSandbox and not git(), because removing origin fails right after a fresh
      // init and git() would turn that into a test failure.
      runInSandbox(sandbox_, {"git", "remote", "remove", "origin"});
      git({"remote", "add", "origin", c.remote});
    }
    // Set or unset in every round, since the previous case may have left the other state behind.
    if (c.token) {
      sandbox_.setEnv("FORGEJO_TOKEN", kEnvToken);
    } else {
      sandbox_.unsetEnv("FORGEJO_TOKEN");
    }
    expectFailure(vorna(c.args, c.stdinData), c.message);
  }
  // One check after the loop covers all the cases, as the forge keeps its requests for the whole
  // test.
  EXPECT_TRUE(forge_.requests().empty());
}

TEST_F(CommentTest, GivenARefusalItReportsTheForgesStatusAndReply) {
  // No issue has been seeded yet, so number 99 is unknown to the forge and the reply's JSON is
  // passed on as it came.
  const RunResult missing = vorna({"comment", "99", "--body", "x"});
  expectFailure(missing,
                R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found."})");

  // The issue exists now, so the 401 below comes from the token and not from a missing target.
  forge_.addIssue(kRepo, seedIssue("one"));
  sandbox_.setEnv("FORGEJO_TOKEN", "revoked");
  expectFailure(vorna({"comment", "1", "--body", "x"}),
                R"(Forgejo returned HTTP 401: {"message":"token is required"})");
}

TEST_F(CommentTest, GivenNoForgeListeningItReportsTheTransportFailure) {
  std::string host;
  {
    // Started only to obtain an address: at the end of the block the forge is gone, and its host
    // and port name a place where nothing listens.
    Forge gone(tlsForgeOptions());
    host = gone.host();
  }
  const RunResult result = vorna({"comment", "1", "--body", "x", "--host", host});
  EXPECT_EQ(result.exitCode, 1);
  // Only the start is compared, because the text after the colon is the transport's own wording of
  // the failure.
  EXPECT_TRUE(result.err.starts_with("Error: Post \"https://" + host +
                                     "/api/v1/repos/owner/name/issues/1/comments\": "))
      << result.err;
}

// Token sources in order: FORGEJO_TOKEN, the slot's credentials entry, the tea login for the
// host. The forge sees who posted.
TEST_F(CommentTest, ItActsAsTheIdentityTheResolverFinds) {
  forge_.addUser("slot-token-2", "slot-bot-2");
  forge_.addUser("tea-token", "tea-bot");
  forge_.addIssue(kRepo, seedIssue("one"));
  // Names the entry to read from the credentials file written next; without this variable that
  // source yields nothing.
  sandbox_.setEnv("VORNA_SLOT", "vorna-slot-2");
  sandbox_.writeFile("home/.config/vorna/credentials.json",
                     R"({"vorna-slot-2": {"forgejo_token": "slot-token-2"}})");
  // tea logins match the host name without port; the tunnel carries https://127.0.0.1 (port
  // 443) to the stand-in.
  ConnectTunnel tunnel(forge_.port());
  sandbox_.setEnv("https_proxy", tunnel.url());
  // The first login is a decoy for another host. The second is found although its URL says port
  // 3000, since only the host name is matched.
  sandbox_.writeFile("home/.config/tea/config.yml",
                     "logins:\n  - name: other\n    url: https://forge.example.org\n"
                     "    token: wrong\n  - name: local\n    url: https://127.0.0.1:3000\n"
                     "    token: tea-token\n");
  struct Case {
    const char* name;
    bool envToken;
    bool slot;
    const char* author;
  };
  // The order of the cases matters: VORNA_SLOT is unset by the last one and not set again in the
  // loop, so a case that needs the slot must stand before it.
  const Case cases[] = {
      {"environment before slot", true, true, "env-bot"},
      {"slot entry", false, true, "slot-bot-2"},
      {"tea login", false, false, "tea-bot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.envToken) {
      sandbox_.setEnv("FORGEJO_TOKEN", kEnvToken);
    } else {
      sandbox_.unsetEnv("FORGEJO_TOKEN");
    }
    if (!c.slot) sandbox_.unsetEnv("VORNA_SLOT");
    // The host has no port, so the command goes to 443 and has to pass through the tunnel. The
    // case's name serves as the comment body.
    const RunResult result = vorna({"comment", "1", "--body", c.name, "--host", "127.0.0.1"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(forge_.issue(kRepo, 1)->comments.back().author, c.author);
  }
  // One tunnel target for each of the three cases, which also shows that no run turned to the
  // decoy login's host.
  EXPECT_EQ(tunnel.targets(), std::vector<std::string>(3, "127.0.0.1:443"));
}

class IssueViewTest : public ForgeCommandTest {};

TEST_F(IssueViewTest, ItPrintsHeaderDateInTheServersOffsetBodyAndComments) {
  // seedIssue() dates the issue 2024-05-01T23:30:00-04:00, which is already 2 May in UTC. The
  // header must still say 2024-05-01, so a conversion to another zone would show up here.
  forge_.addIssue(kRepo, seedIssue("Flaky upload test", "It fails\none run in ten."));
  // Printed as 09:05: the offset is left alone and the 59 seconds are cut off, not rounded up to
  // 09:06.
  forge_.addComment(kRepo, 1, comment("bo", "Seen it too.", "2024-05-02T09:05:59+09:00"));
  // Without a time of its own, the comment gets the forge's fixed clock, 14:07. Its body already
  // ends in a newline and one more is printed, hence the two at the end of the expected text.
  forge_.addComment(kRepo, 1, comment("ana", "Fixed.\n"));

  const RunResult plain = vorna({"issue", "view", "1"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  const std::string header = "# #1 Flaky upload test (open)\n\n@ana \u00b7 2024-05-01 \u00b7 " +
                             forge_.url() + "/owner/name/issues/1\n\nIt fails\none run in ten.\n";
  EXPECT_EQ(plain.out, header);

  const RunResult withComments = vorna({"issue", "view", "owner/name", "1", "--comments"});
  EXPECT_EQ(withComments.exitCode, 0) << withComments.err;
  EXPECT_EQ(withComments.out, header +
                                  "\n---\n**@bo** \u00b7 2024-05-02 09:05\n\nSeen it too.\n"
                                  "\n---\n**@ana** \u00b7 2024-05-01 14:07\n\nFixed.\n\n");

  const auto requests = forge_.requests();
  // The plain view asks for the issue alone; --comments costs one more request, sent after the
  // issue was fetched.
  ASSERT_EQ(requests.size(), 3u);
  expectRequest(requests[0], "GET", "/api/v1/repos/owner/name/issues/1");
  expectRequest(requests[1], "GET", "/api/v1/repos/owner/name/issues/1");
  expectRequest(requests[2], "GET", "/api/v1/repos/owner/name/issues/1/comments");
}

TEST_F(IssueViewTest, GivenNoBodyItSaysSoAndItShowsOnlyTheFirst50Comments) {
  forge_.addIssue(kRepo, seedIssue("Empty"));
  // The forge sends all 60 whatever is asked; the first 50 are shown, for an issue and for
  // a pull request alike.
  for (int i = 1; i <= 60; ++i) forge_.addComment(kRepo, 1, comment("a", "c" + std::to_string(i)));
  const RunResult result = vorna({"issue", "view", "1", "--comments"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("# #1 Empty (open)\n\n@ana \u00b7 2024-05-01 \u00b7 "));
  EXPECT_NE(result.out.find("/owner/name/issues/1\n\n_(no body)_\n\n---\n"), std::string::npos);
  // Each comment is preceded by one such rule, so counting the rules counts the comments shown.
  EXPECT_EQ(occurrences(result.out, "\n---\n"), 50u);
  EXPECT_TRUE(result.out.ends_with("\n\nc50\n")) << result.out;
  // The newline after c1 keeps c10 to c19 from matching.
  EXPECT_NE(result.out.find("\n\nc1\n"), std::string::npos);
  EXPECT_EQ(result.out.find("\n\nc51\n"), std::string::npos);

  // Becomes number 2, because pull requests share the sequence with issues.
  forge_.addIssue(kRepo, seedPull("Pulled", "p"));
  for (int i = 1; i <= 60; ++i) forge_.addComment(kRepo, 2, comment("a", "p" + std::to_string(i)));
  const RunResult pr = vorna({"pr", "view", "2", "--comments"});
  EXPECT_EQ(pr.exitCode, 0) << pr.err;
  EXPECT_EQ(occurrences(pr.out, "\n---\n"), 50u);
  EXPECT_TRUE(pr.out.ends_with("\n\np50\n")) << pr.out;
}

TEST_F(IssueViewTest, GivenFailingCommentsItHasPrintedTheIssueAndWrapsTheFailure) {
  forge_.addIssue(kRepo, seedIssue("Broken", "body"));
  // Replaces the comments route only, so fetching the issue itself still works.
  forge_.handle("GET", "repos/{repo}/issues/{n}/comments",
                [](Forge::Call&) { return Forge::error(500, "database is locked"); });
  const RunResult result = vorna({"issue", "view", "1", "--comments"});
  EXPECT_EQ(result.exitCode, 1);
  // The issue is written to stdout before the comments are asked for, so a failure there does not
  // take it away from the reader.
  EXPECT_TRUE(result.out.starts_with("# #1 Broken (open)\n")) << result.out;
  const std::string message =
      R"(fetching comments: Forgejo returned HTTP 500: {"message":"database is locked"})";
  EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
}

TEST_F(IssueViewTest, GivenAnUnreadableReplyItFailsBehindParsingResponse) {
  forge_.handle("GET", "repos/{repo}/issues/{n}", [](Forge::Call&) {
    // The status is 200, so this is not a refusal: the failure comes from decoding a string where
    // an integer belongs.
    return Forge::json(200, JsonRecord{{"number", "seven"}});
  });
  expectFailure(vorna({"issue", "view", "7"}),
                R"(parsing response: field "number": expected an integer, got string)");
}

TEST_F(IssueViewTest, ItChecksRepositoryBeforeNumberBeforeToken) {
  std::filesystem::remove_all(sandbox_.workDir() / ".git");
  sandbox_.unsetEnv("FORGEJO_TOKEN");
  // Repository, number and token are all wrong in this first call. Each later call mends the fault
  // just reported, which brings the next check to light.
  expectFailure(vorna({"issue", "view", "0"}),
                "--repo not set and not inside a git checkout with an origin remote: pass --repo "
                "owner/name (git remote get-url origin: "
                "exit status 128)");
  // The "--" ends the flags; without it, -4 would be read as an option and not as the issue
  // number.
  expectFailure(vorna({"issue", "view", "--repo", kRepo, "--", "-4"}),
                "issue must be a positive integer, got \"-4\"");
  expectFailure(vorna({"issue", "view", "owner/name", "4"}), kNoTokenMessage);
  EXPECT_TRUE(forge_.requests().empty());
}

class IssueListTest : public ForgeCommandTest {};

TEST_F(IssueListTest, ItListsIssuesWithoutPullRequestsInATable) {
  // A title of 52 characters is cut to 46 plus "...", 49 in all, while the 49 characters seeded
  // below fit as they are. Either way two spaces follow, which puts the author in the same place.
  forge_.addIssue(kRepo, seedIssue(std::string(52, 'L'), "", "ana"));
  forge_.addIssue(kRepo, seedPull("A pull request", "feat/x"));
  forge_.addIssue(kRepo, seedIssue(std::string(49, 'S'), "", "bo"));
  // 14 characters but 17 bytes in UTF-8. The expected padding of 36 spaces fills the column to 50
  // only when characters are counted; counting bytes would shift the author by three.
  forge_.addIssue(kRepo, seedIssue("Gr\u00fc\u00dfe aus K\u00f6ln", "", "c"));

  const RunResult result = vorna({"issue", "ls"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Newest first, with number 2 left out because it went to the pull request.
  EXPECT_EQ(result.out,
            "INDEX  STATE      TITLE                                              AUTHOR\n" +
                std::string(90, '-') + "\n" + "4      open       Gr\u00fc\u00dfe aus K\u00f6ln" +
                std::string(36, ' ') +
                " c\n"
                "3      open       " +
                std::string(49, 'S') +
                "  bo\n"
                "1      open       " +
                std::string(46, 'L') + "...  ana\n");
  // Pull requests are kept out by type=issues in the query, and the state is "open" unless --state
  // says otherwise.
  expectRequest(onlyRequest(), "GET",
                "/api/v1/repos/owner/name/issues?type=issues&state=open&limit=50");
}

TEST_F(IssueListTest, ItPassesTheStateOnUncheckedAndWritesJson) {
  standins::Forge::Issue closed = seedIssue("Done <ok>", "", "ana");
  closed.state = "closed";
  forge_.addIssue(kRepo, closed);
  forge_.addIssue(kRepo, seedIssue("Still open", "", "bo"));

  const RunResult json = vorna({"issue", "list", "--state", "closed", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  // The title is escaped as in request bodies, and created_at keeps its full time and offset,
  // unlike the shortened date of the view.
  EXPECT_EQ(json.out,
            "[\n  {\n    \"number\": 1,\n    \"title\": \"Done \\u003cok\\u003e\",\n"
            "    \"state\": \"closed\",\n    \"author\": \"ana\",\n"
            "    \"created_at\": \"2024-05-01T23:30:00-04:00\",\n"
            "    \"url\": \"" +
                forge_.url() + "/owner/name/issues/1\"\n  }\n]\n");

  // An unknown state is no error for the command: it is sent as given, and the result is whatever
  // the forge makes of it.
  const RunResult bogus = vorna({"issue", "list", "--state", "bogus", "--json"});
  EXPECT_EQ(bogus.exitCode, 0) << bogus.err;
  EXPECT_NE(bogus.out.find("\"Still open\""), std::string::npos);
  EXPECT_EQ(forge_.requests().back().query, "type=issues&state=bogus&limit=50");
}

TEST_F(IssueListTest, GivenNoIssuesItSaysSoOrPrintsAnEmptyArray) {
  // The repository is not empty, but it has no issue, so the list must come out empty.
  forge_.addIssue(kRepo, seedPull("Only a pull request", "feat/x"));
  const RunResult table = vorna({"issue", "list", "--repo", kRepo});
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_EQ(table.out, "No issues found.\n");
  const RunResult json = vorna({"issue", "list", "--json"});
  // A program reading the output still gets valid JSON and not the sentence meant for people.
  EXPECT_EQ(json.out, "[]\n");
}

class IssueCreateTest : public ForgeCommandTest {};

TEST_F(IssueCreateTest, ItCreatesTheIssueAndPrintsNumberTitleAndURL) {
  forge_.addIssue(kRepo, seedIssue("existing"));
  const RunResult result = vorna({"issue", "create", "--title", "New \u00e9 thing", "--body", "b"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "#2 New \u00e9 thing\n" + forge_.url() + "/owner/name/issues/2\n");
  expectRequest(onlyRequest(), "POST", "/api/v1/repos/owner/name/issues",
                "{\"body\":\"b\",\"title\":\"New \u00e9 thing\"}");
  EXPECT_EQ(forge_.issue(kRepo, 2)->author, "env-bot");
}

TEST_F(IssueCreateTest, StdinWinsOverBodyAndTheArgumentOverTheFlag) {
  forge_.addRepo("team/tool");
  // Body and title sources compete differently than for comment: there --body with --stdin is an
  // error, here the input replaces the flag.
  const RunResult result = vorna({"issue", "create", "team/tool", "--repo", "x/y", "--title", "T",
                                  "--body", "flag", "--stdin"},
                                 "from stdin\n");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const Forge::Request r = onlyRequest();
  EXPECT_EQ(r.path, "/api/v1/repos/team/tool/issues");
  EXPECT_EQ(r.body, R"({"body":"from stdin\n","title":"T"})");
}

TEST_F(IssueCreateTest, ItNeedsATitleAndReportsTheForgesRefusalOfAnEmptyOne) {
  // A missing flag is caught by the command itself, before any request.
  const RunResult missing = vorna({"issue", "create", "--body", "b"});
  expectFailure(missing, "required flag(s) \"title\" not set");
  EXPECT_TRUE(forge_.requests().empty());

  // An empty title counts as given, so it is sent and the forge is the one to refuse it.
  const RunResult empty = vorna({"issue", "create", "--title", ""});
  expectFailure(empty, R"(Forgejo returned HTTP 422: {"message":"[Title]: Required"})");
  // Holds as the only request because the first command sent none. The body is sent as an empty
  // string even though it was not given.
  EXPECT_EQ(onlyRequest().body, R"({"body":"","title":""})");
}

TEST_F(IssueCreateTest, ItChecksRepositoryThenTokenAndTakesAtMostOneArgument) {
  sandbox_.unsetEnv("FORGEJO_TOKEN");
  // The checkout is still there, so the repository is known and the missing token is what gets
  // reported.
  expectFailure(vorna({"issue", "create", "--title", "T", "--stdin"}, "body"), kNoTokenMessage);
  std::filesystem::remove_all(sandbox_.workDir() / ".git");
  // Now both are missing and the repository is named, which shows that it is checked first.
  expectFailure(vorna({"issue", "create", "--title", "T"}),
                "--repo not set and not inside a git checkout with an origin remote: pass --repo "
                "owner/name (git remote get-url origin: "
                "exit status 128)");
  // Repository arguments or not, the token is still missing here, so the number of arguments is
  // checked before it.
  expectFailure(vorna({"issue", "create", "a/b", "c/d", "--title", "T"}),
                "accepts between 0 and 1 arg(s), received 2");
}

}  // namespace
}  // namespace vorna::testing
