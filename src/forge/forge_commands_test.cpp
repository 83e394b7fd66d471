// The comment, issue and pr run functions over the recording fakes: the exact requests, and
// what each makes of a refusal, an unreadable reply and a forge that does not answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "forge/comment.h"
#include "forge/forge_records.h"
#include "forge/forge_render.h"
#include "forge/issue.h"
#include "forge/pr.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::processFailure;
using testing::processOutput;

// Built from the host "forge.test" and the repository "o/n" that the tests pass in; a command that
// mixes up either one misses this address.
const std::string kApi = "https://forge.test/api/v1/repos/o/n/";
// The +02:00 offset is deliberate input: the decoded Timestamp keeps the offset that was sent.
constexpr const char* kIssueJson =
    R"({"number":7,"title":"Flaky","state":"open","body":"Fails.","user":{"login":"ann"},)"
    R"("created_at":"2024-05-01T10:00:00+02:00","html_url":"https://forge.test/o/n/issues/7"})";
constexpr const char* kCommentsJson =
    R"([{"id":5,"body":"Seen.","user":{"login":"bo"},"created_at":"2024-05-02T08:30:00Z"}])";
// The head and base branches are nested objects, unlike the flat strings "head" and "base" that pr
// create sends.
constexpr const char* kPullJson =
    R"({"number":3,"title":"Fix","state":"open","body":"","html_url":"https://forge.test/o/n/pulls/3",)"
    R"("user":{"login":"ann"},"head":{"ref":"feat/x"},"base":{"ref":"main"},)"
    R"("created_at":"2024-05-01T10:00:00Z"})";

using RunCommand = std::function<void(cli::Deps&)>;

// The fakes, with FORGEJO_TOKEN set.
struct TokenDeps : testing::TestDeps {
  // The base class is built first, so its slot exists by the time the token is stored.
  TokenDeps() { slot.vars["FORGEJO_TOKEN"] = "tok"; }
};

// What one command sends; the forge answers each request with `reply`.
struct Expected {
  // Used twice: to register the reply before the run and to build the expected request text after
  // it.
  std::string method, url;
  // Without a value the request must have neither a body nor a Content-Type header.
  std::optional<std::string> body;
  std::string reply;
};

// Runs each command on fresh fakes and compares the whole output and each request in order. The 15
// seconds are those of kForgejoTimeout, which connectForge gives to the client.
TEST(ForgeCommandsTest, EachCommandSendsItsRequestsUnderTheTokenThroughA15SecondClient) {
  struct Case {
    const char* name;
    RunCommand run;
    std::vector<Expected> requests;
    std::string out;
  };
  const Case cases[] = {
      {"comment",
       [](cli::Deps& d) {
         runComment({.host = "forge.test", .args = {"o/n", "7"}, .body = "<ok>"}, d);
       },
       {{"POST", kApi + "issues/7/comments", R"({"body":"\u003cok\u003e"})", R"({"id":12})"}},
       "12\n"},
      {"issue view with comments",
       [](cli::Deps& d) {
         // The expected output is made with the same decoders and renderers the commands draw on,
         // so this row checks that the issue comes before its comments, not the layout of either.
         runIssueView({.host = "forge.test", .repo = "o/n", .args = {"7"}, .comments = true}, d);
       },
       {{"GET", kApi + "issues/7", std::nullopt, kIssueJson},
        {"GET", kApi + "issues/7/comments", std::nullopt, kCommentsJson}},
       renderIssue(decodeIssue(kIssueJson)) + renderComments(decodeComments(kCommentsJson))},
      {"issue list",
       [](cli::Deps& d) { runIssueList({.host = "forge.test", .repo = "o/n", .state = "all"}, d); },
       {{"GET", kApi + "issues?type=issues&state=all&limit=50", std::nullopt,
         std::string("[") + kIssueJson + "]"}},
       renderIssueTable({decodeIssue(kIssueJson)})},
      {"issue create",
       [](cli::Deps& d) {
         // The keys of the expected body are in alphabetical order, not in the order of the
         // options, because the comparison is on the exact text.
         runIssueCreate({.host = "forge.test", .args = {"o/n"}, .title = "Flaky", .body = "Fails."},
                        d);
       },
       {{"POST", kApi + "issues", R"({"body":"Fails.","title":"Flaky"})", kIssueJson}},
       "#7 Flaky\nhttps://forge.test/o/n/issues/7\n"},
      {"pr create",
       [](cli::Deps& d) {
         // No body is given, yet the request must still carry "body" as an empty string.
         runPrCreate({.host = "forge.test",
                      .repo = "o/n",
                      .title = "Fix",
                      .base = "main",
                      .head = "feat/x"},
                     d);
       },
       {{"POST", kApi + "pulls", R"({"base":"main","body":"","head":"feat/x","title":"Fix"})",
         kPullJson}},
       "#3 Fix\nhttps://forge.test/o/n/pulls/3\n"},
      {"pr list",
       [](cli::Deps& d) {
         runPrList({.host = "forge.test", .repo = "o/n", .state = "closed", .json = true}, d);
       },
       {{"GET", kApi + "pulls?state=closed&limit=20", std::nullopt,
         std::string("[") + kPullJson + "]"}},
       renderPullRequestsJson({decodePullRequest(kPullJson)})},
      {"pr view with comments",
       [](cli::Deps& d) {
         // The number 3 is used in two address families: pulls/3 for the pull request and
         // issues/3/comments for its conversation.
         runPrView({.host = "forge.test", .repo = "o/n", .number = "3", .comments = true}, d);
       },
       {{"GET", kApi + "pulls/3", std::nullopt, kPullJson},
        {"GET", kApi + "issues/3/comments", std::nullopt, kCommentsJson}},
       renderPullRequest(decodePullRequest(kPullJson)) +
           renderComments(decodeComments(kCommentsJson))},
      {"pr merge",
       [](cli::Deps& d) {
         // "+3" is parsed to the number 3 before use, so neither the address nor the printed line
         // shows the sign. The empty reply does no harm, as merge doesn't decode it.
         runPrMerge({.host = "forge.test", .repo = "o/n", .number = "+3", .style = "rebase"}, d);
       },
       {{"POST", kApi + "pulls/3/merge", R"({"Do":"rebase"})", ""}},
       "PR #3 merged.\n"},
      {"pr close",
       [](cli::Deps& d) { runPrClose({.host = "forge.test", .repo = "o/n", .number = "3"}, d); },
       {{"PATCH", kApi + "pulls/3", R"({"state":"closed"})", kPullJson}},
       "PR #3 closed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenDeps t;
    // Replies are registered before the run because the fake has to answer while the command is
    // still working.
    for (const Expected& e : c.requests) t.http.reply(e.method, e.url, 200, e.reply);
    c.run(t.deps());
    EXPECT_EQ(t.out.str(), c.out);
    const auto sent = t.http.sent();
    // Has to stop the test on a mismatch: the loop uses the same index for both lists.
    ASSERT_EQ(sent.size(), c.requests.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      const Expected& e = c.requests[i];
      // The description holds the method, address and time-out, then the headers, a blank line and
      // the body. The bodiless form begins with a newline to give that same blank line.
      EXPECT_EQ(testing::describe(sent[i]),
                e.method + " " + e.url +
                    " (time-out 15000 ms)\nAuthorization: token tok\nAccept: application/json\n" +
                    (e.body ? "Content-Type: application/json\n\n" + *e.body : "\n(no body)"));
    }
  }
}

// One request per command: how a refusal, an unreadable reply and a refused connection read.
TEST(ForgeCommandsTest, EachCommandReportsRefusalsUnreadableRepliesAndTransportFailures) {
  struct Case {
    const char* name;
    // Called three times per row, each time with its own fakes, so it must not keep state between
    // calls.
    RunCommand run;
    std::string method, url;
    // Empty for the commands that pass a client error on as it is; pr create, merge and close put
    // their own words in front of a refusal or a failed connection.
    std::string context;  // wrapped around every failure
    bool readsReply;      // merge and close do not look at the reply
  };
  const Case cases[] = {
      {"comment",
       [](cli::Deps& d) {
         runComment({.host = "forge.test", .repo = "o/n", .args = {"7"}, .body = "x"}, d);
       },
       "POST", kApi + "issues/7/comments", "", true},
      {"issue view",
       [](cli::Deps& d) { runIssueView({.host = "forge.test", .repo = "o/n", .args = {"7"}}, d); },
       "GET", kApi + "issues/7", "", true},
      {"issue list",
       [](cli::Deps& d) {
         runIssueList({.host = "forge.test", .repo = "o/n", .state = "open"}, d);
       },
       "GET", kApi + "issues?type=issues&state=open&limit=50", "", true},
      {"issue create",
       [](cli::Deps& d) { runIssueCreate({.host = "forge.test", .repo = "o/n", .title = "T"}, d); },
       "POST", kApi + "issues", "", true},
      {"pr create",
       [](cli::Deps& d) {
         runPrCreate(
             {.host = "forge.test", .repo = "o/n", .title = "T", .base = "main", .head = "h"}, d);
       },
       "POST", kApi + "pulls", "create PR: ", true},
      {"pr list",
       [](cli::Deps& d) { runPrList({.host = "forge.test", .repo = "o/n", .state = "open"}, d); },
       "GET", kApi + "pulls?state=open&limit=20", "", true},
      {"pr view",
       [](cli::Deps& d) { runPrView({.host = "forge.test", .repo = "o/n", .number = "3"}, d); },
       "GET", kApi + "pulls/3", "", true},
      {"pr merge",
       [](cli::Deps& d) {
         runPrMerge({.host = "forge.test", .repo = "o/n", .number = "3", .style = "squash"}, d);
       },
       "POST", kApi + "pulls/3/merge", "merge PR #3: ", false},
      {"pr close",
       [](cli::Deps& d) { runPrClose({.host = "forge.test", .repo = "o/n", .number = "3"}, d); },
       "PATCH", kApi + "pulls/3", "close PR #3: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      TokenDeps t;
      // The whitespace around the body must be gone from the message, which ends right after the
      // closing brace.
      t.http.reply(c.method, c.url, 422, "\n {\"message\":\"no\"}\n");
      EXPECT_EQ(errorOf([&] { c.run(t.deps()); }),
                c.context + R"(Forgejo returned HTTP 422: {"message":"no"})");
      EXPECT_EQ(t.out.str(), "");
    }
    {
      TokenDeps t;
      // The JSON breaks off after the colon, so a command that decodes the reply has to fail even
      // though the status is 200.
      t.http.reply(c.method, c.url, 200, R"({"number":)");
      const std::string message = errorOf([&] { c.run(t.deps()); });
      if (c.readsReply) {
        // Compares the start alone, as the parser's own words follow. For pr create this also
        // shows that a decoding failure comes without "create PR: ".
        EXPECT_TRUE(message.starts_with("parsing response: ")) << message;
      } else {
        // Merge and close go by the status, so the broken body leaves them successful.
        EXPECT_EQ(message, "(no error)");
      }
    }
    {
      TokenDeps t;
      // Refusing by the start of the address covers each row, whatever path its command asks for.
      t.http.refuse("https://forge.test/");
      // The transport failure names the method and the quoted address, after the row's context.
      EXPECT_EQ(errorOf([&] { c.run(t.deps()); }), c.context + net::methodTitle(c.method) + " \"" +
                                                       c.url + "\": Couldn't connect to server");
    }
  }
}

TEST(ForgeCommandsTest, AFailingConversationComesAfterTheIssueOrPullRequestIsPrinted) {
  struct Case {
    const char* name;
    RunCommand run;
    std::string first, firstReply;
    std::string comments;
    // The two commands word an undecodable comment list differently, so each row has its own text.
    std::string parseFailure;
  };
  const Case cases[] = {
      {"issue view",
       [](cli::Deps& d) {
         runIssueView({.host = "forge.test", .repo = "o/n", .args = {"7"}, .comments = true}, d);
       },
       kApi + "issues/7", kIssueJson, kApi + "issues/7/comments",
       "fetching comments: parsing response: expected a JSON array, got object"},
      {"pr view",
       [](cli::Deps& d) {
         // Asks for number 7 although the canned pull request says 3. The comments are still
         // expected under issues/7, so that address must come from the argument and not from the
         // reply.
         runPrView({.host = "forge.test", .repo = "o/n", .number = "7", .comments = true}, d);
       },
       kApi + "pulls/7", kPullJson, kApi + "issues/7/comments",
       "parsing comments: expected a JSON array, got object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenDeps t;
    t.http.reply("GET", c.first, 200, c.firstReply);
    // The space after "down" must not show up in the message.
    t.http.reply("GET", c.comments, 500, "down ");
    EXPECT_EQ(errorOf([&] { c.run(t.deps()); }),
              "fetching comments: Forgejo returned HTTP 500: down");
    // The first record is printed before the comments are fetched, so a failure there doesn't take
    // it away from the user.
    EXPECT_NE(t.out.str(), "");

    // "{}" is valid JSON but not a list, which makes jsonArrayOf throw. The output of the first
    // run is still in t, so here the error alone is compared.
    t.http.reply("GET", c.comments, 200, "{}");
    EXPECT_EQ(errorOf([&] { c.run(t.deps()); }), c.parseFailure);
  }
}

TEST(ForgeCommandsTest, WithoutRepositoryItAsksGitForTheOriginAndReportsWhatGitSays) {
  TokenDeps t;
  // The ssh form with its ".git" ending and newline must be reduced to "o/n", or the request would
  // miss the address registered next.
  t.processes.on({"git", "remote", "get-url", "origin"}, processOutput("git@forge.test:o/n.git\n"));
  t.http.reply("GET", kApi + "issues?", 200, "[]");
  runIssueList({.host = "forge.test", .state = "open"}, t.deps());
  EXPECT_EQ(t.out.str(), "No issues found.\n");
  // git is to be asked once, with no second command to check for a checkout.
  ASSERT_EQ(t.processes.commands().size(), 1u);
  EXPECT_EQ(t.processes.commands()[0].argv,
            (std::vector<std::string>{"git", "remote", "get-url", "origin"}));
  // git's own error output is discarded, so the user sees the message of repoOrInferred instead.
  EXPECT_EQ(t.processes.commands()[0].err.kind(), sys::OutputTarget::Kind::kDiscard);

  TokenDeps failing;
  // The resulting error starts with "git remote get-url origin", the prefix repoOrInferred looks
  // for when it chooses the advice to pass --repo.
  failing.processes.on({"git"}, processFailure(128));
  EXPECT_EQ(errorOf([&] {
              runComment({.host = "forge.test", .args = {"7"}, .body = "x"}, failing.deps());
            }),
            "--repo not set and not inside a git checkout with an origin remote: pass --repo "
            "owner/name (git remote get-url origin: "
            "exit status 128)");
  // From here on git can't be started at all; the advice stays the same and the cause in brackets
  // changes.
  failing.processes.missing("git");
  EXPECT_EQ(errorOf([&] { runIssueList({.host = "forge.test"}, failing.deps()); }),
            "--repo not set and not inside a git checkout with an origin remote: pass --repo "
            "owner/name (git remote get-url origin: "
            "exec: \"git\": executable file not found in $PATH)");
  // Covers both failing runs: without a repository there is no address to send to.
  EXPECT_TRUE(failing.http.requests().empty());
}

TEST(ForgeCommandsTest, PrCreateTakesTheHeadFromTheCurrentBranch) {
  TokenDeps t;
  // The newline that git prints must not end up in the head that is sent.
  t.processes.on({"git", "branch", "--show-current"}, processOutput("feat/y\n"));
  // Answers 201 where the table above uses 200; both count as success. The reply names "feat/x" as
  // head, so the "feat/y" checked below can have come from git alone.
  t.http.reply("POST", kApi + "pulls", 201, kPullJson);
  runPrCreate({.host = "forge.test", .repo = "o/n", .title = "T", .base = "main"}, t.deps());
  EXPECT_EQ(t.http.bodiesTo(kApi + "pulls"),
            std::vector<std::string>{R"({"base":"main","body":"","head":"feat/y","title":"T"})"});

  TokenDeps failing;
  failing.processes.on({"git", "branch"}, processFailure(128));
  EXPECT_EQ(errorOf([&] {
              // The repository is given, so the branch lookup is the step that fails.
              runPrCreate({.host = "forge.test", .repo = "o/n", .title = "T"}, failing.deps());
            }),
            "--head not set and could not determine current branch: exit status 128");
  // A pull request must not be opened with an unknown head.
  EXPECT_TRUE(failing.http.requests().empty());
}

TEST(ForgeCommandsTest, WithoutATokenNothingIsSent) {
  // The plain TestDeps, because TokenDeps would set the token.
  testing::TestDeps none;
  // Longer than the text the workflow commands give for the same situation, so the two can't share
  // one expected string.
  const std::string message =
      "no Forgejo token found; set FORGEJO_TOKEN, run 'vorna forgejo provision --save', or "
      "configure tea";
  EXPECT_EQ(errorOf([&] {
              runIssueView({.host = "forge.test", .repo = "o/n", .args = {"7"}}, none.deps());
            }),
            message);
  EXPECT_EQ(errorOf([&] { runPrList({.host = "forge.test", .repo = "o/n"}, none.deps()); }),
            message);
  // One read and one listing ran on these fakes, and both had to stop at the token lookup.
  EXPECT_TRUE(none.http.requests().empty());
}

}  // namespace
}  // namespace vorna::forge
