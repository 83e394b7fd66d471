/*
 * Drives runWorkflowList and runWorkflowRun against a fake HTTP layer and compares the exact
 * requests, the printed text and the error messages. A test first registers canned replies on a
 * TestDeps, then runs the command with its deps(), and last reads back the output and the recorded
 * requests. The fixture's t_ serves the first listing test; the table tests build a fresh TestDeps
 * for each case so that no reply or output carries over. errorOf turns the outcome into text, with
 * "(no error)" standing for success.
 */
#include "forge/ci_workflow.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "forge/ci_test_support.h"
#include "net/http_header.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using namespace forge::testing;
using vorna::testing::errorOf;
using vorna::testing::TestDeps;

// The three listing addresses differ in the folder name alone, and the command asks for them in
// this order.
const std::string kListing = kApi + "contents/.forgejo/workflows";
const std::string kGiteaListing = kApi + "contents/.gitea/workflows";
const std::string kGithubListing = kApi + "contents/.github/workflows";
// The trailing newline matters: the expected error text carries the body unchanged, newline
// included.
const std::string kMissing = "{\"message\":\"GetContentsOrList\"}\n";

class CiWorkflowTest : public ::testing::Test {
 protected:
  // The token comes back in the requests as the header "Authorization: token tok".
  CiWorkflowTest() { t_.slot.vars["FORGEJO_TOKEN"] = "tok"; }
  TestDeps t_;
};

// The forge runs the workflows of three folders; those that exist are listed in turn.
TEST_F(CiWorkflowTest, ListPrintsEveryEntryOfTheWorkflowFolders) {
  // At 45 characters the name is wider than the FILE column, so its row is expected uncut, with a
  // single space before the path.
  const std::string longName = std::string(41, 'w') + ".yml";
  t_.http.reply("GET", kListing, 200,
                R"([{"name":"ci.yml","path":".forgejo/workflows/ci.yml","type":"file"},)"
                R"({"name":"README","path":".forgejo/workflows/README","type":"file"},)"
                R"({"name":"lib","path":".forgejo/workflows/lib","type":"dir"},)"
                R"({"name":")" +
                    longName + R"(","path":"p"}])");
  // A 404 in the middle shows that a missing folder neither ends the run nor drops the rows of the
  // folder after it.
  t_.http.reply("GET", kGiteaListing, 404, kMissing);
  t_.http.reply("GET", kGithubListing, 200,
                R"([{"name":"gh.yml","path":".github/workflows/gh.yml","type":"file"}])");
  runWorkflowList({kHost, kRepo}, t_.deps());
  EXPECT_EQ(t_.out.str(),
            "FILE                                     PATH\n" + std::string(80, '-') +
                "\n"
                "ci.yml                                   .forgejo/workflows/ci.yml\n"
                "README                                   .forgejo/workflows/README\n"
                "lib                                      .forgejo/workflows/lib\n" +
                longName + " p\n" +
                "gh.yml                                   .github/workflows/gh.yml\n");
  const std::vector<std::string> urls = {kListing, kGiteaListing, kGithubListing};
  // Stops the test on a wrong count, since the loop below indexes the recorded requests by
  // position.
  ASSERT_EQ(t_.http.sent().size(), urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    const auto sent = t_.http.sent()[i];
    EXPECT_EQ(sent.request.url, urls[i]);
    // No time-out is set on these requests, in contrast to the 15 seconds of the issue and
    // pull-request commands.
    EXPECT_EQ(sent.timeout, std::nullopt);
    EXPECT_EQ(net::headerValue(sent.request.headers, "Authorization"), "token tok");
  }
}

// The other two folders are missing here; a 404 is an error only when all three are.
TEST_F(CiWorkflowTest, ListSaysSoForAnEmptyFolderAndReportsMissingOnes) {
  struct Case {
    // The status and body answer the first folder; the other two are fixed at 404 in the loop.
    int status;
    std::string body, out, message;
  };
  // A JSON null reads as an empty list, and 399 still counts as a success. In the 404 row all
  // three folders are missing, so the run fails and prints nothing.
  const Case cases[] = {
      {200, "[]", "no workflows found\n", "(no error)"},
      {200, "null", "no workflows found\n", "(no error)"},
      {404, "{\"message\":\"GetContentsOrList\"}\n", "",
       "listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n"},
      {399, "[]", "no workflows found\n", "(no error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    t.http.reply("GET", kListing, c.status, c.body);
    t.http.reply("GET", kGiteaListing, 404, kMissing);
    t.http.reply("GET", kGithubListing, 404, kMissing);
    EXPECT_EQ(errorOf([&] { runWorkflowList({kHost, kRepo}, t.deps()); }), c.message);
    EXPECT_EQ(t.out.str(), c.out);
  }
}

TEST_F(CiWorkflowTest, RunPostsTheRefToTheWorkflowsDispatchesAndQuotesTheRef) {
  struct Case {
    std::string file, ref, url, body, out;
  };
  // The second row shows the escaping: the quote and the tab become \" and \t in both the JSON
  // body and the printed line, while the two UTF-8 bytes c3 a9 pass through as they are.
  const Case cases[] = {
      {"ci.yml", "main", kApi + "actions/workflows/ci.yml/dispatches", R"({"ref":"main"})",
       "Dispatched ci.yml on ref \"main\"\n"},
      {"deploy.yaml", "feat/\"x\"\t\xc3\xa9", kApi + "actions/workflows/deploy.yaml/dispatches",
       "{\"ref\":\"feat/\\\"x\\\"\\t\xc3\xa9\"}",
       "Dispatched deploy.yaml on ref \"feat/\\\"x\\\"\\t\xc3\xa9\"\n"},
      // The file is one path segment, whatever it holds.
      {"../../../admin/users?x#y", "main",
       kApi + "actions/workflows/..%2F..%2F..%2Fadmin%2Fusers%3Fx%23y/dispatches",
       R"({"ref":"main"})", "Dispatched ../../../admin/users?x#y on ref \"main\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    // The reply is registered for the start of the address, so one registration serves each file
    // name and the full address is checked below.
    t.http.reply("POST", kApi + "actions/workflows/", 204, "");
    runWorkflowRun({.host = kHost, .repo = kRepo, .file = c.file, .ref = c.ref}, t.deps());
    EXPECT_EQ(t.out.str(), c.out);
    ASSERT_EQ(t.http.sent().size(), 1u);
    const auto sent = t.http.sent()[0];
    EXPECT_EQ(sent.request.method, "POST");
    EXPECT_EQ(sent.request.url, c.url);
    EXPECT_EQ(sent.request.body, std::optional<std::string>(c.body));
    EXPECT_EQ(sent.timeout, std::nullopt);
    // Copied into plain pairs so that one comparison covers names, values, order and the absence
    // of further headers.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : sent.request.headers) headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Authorization", "token tok"},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json"},
                       }));
  }
}

TEST_F(CiWorkflowTest, ARefusedOrUnsentDispatchIsReportedAndNothingPrinted) {
  struct Case {
    std::string message;
    int status;
    std::string body;
  };
  // Status 0 marks a connection that is refused instead of answered. An empty body leaves the
  // message ending in "HTTP 422: ".
  const Case cases[] = {
      {"dispatching workflow: HTTP 404: {\"message\":\"workflow not found\"}\n", 404,
       "{\"message\":\"workflow not found\"}\n"},
      {"dispatching workflow: HTTP 422: ", 422, ""},
      {"dispatching workflow: Post \"" + kApi +
           "actions/workflows/ci.yml/dispatches\": Couldn't connect to server",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    if (c.status == 0) {
      t.http.refuse(kApi);
    } else {
      t.http.reply("POST", kApi, c.status, c.body);
    }
    EXPECT_EQ(errorOf([&] {
                // The ref is left out, so the default "main" applies; the address in the messages
                // doesn't depend on it.
                runWorkflowRun({.host = kHost, .repo = kRepo, .file = "ci.yml"}, t.deps());
              }),
              c.message);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST_F(CiWorkflowTest, WithoutATokenNothingIsSent) {
  // A separate TestDeps is needed because the fixture's own already holds a token.
  TestDeps t;
  EXPECT_EQ(errorOf([&] {
              runWorkflowList({kHost, kRepo}, t.deps());
            }),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(errorOf([&] { runWorkflowRun({.host = kHost, .file = "ci.yml"}, t.deps()); }),
            "no token found; set FORGEJO_TOKEN or configure tea");
  // Both commands ran on the same fakes, so one check covers the two.
  EXPECT_TRUE(t.http.requests().empty());
}

}  // namespace
}  // namespace vorna::forge
