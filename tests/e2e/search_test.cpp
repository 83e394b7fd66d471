// `vorna codesearch` and `vorna search` against the stand-in code-search (HTTPS) and
// content-search services: the requests they send, every output form and every failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/query_fixture.h"
#include "standins/code_search.h"
#include "standins/content_search.h"
#include "support/sandbox.h"
#include "support/test_tls.h"
#include "support/test_util.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

using standins::CodeSearch;
using standins::ContentSearch;

constexpr const char* kRetryGo =
    "package net\n"
    "\n"
    "// Retry calls fn until it succeeds.\n"
    "func Retry(fn func() error) error {\n"
    "\tfor attempt := 0; ; attempt++ {\n"
    "\t\tif err := fn(); err == nil {\n"
    "\t\t\treturn nil\n"
    "\t\t}\n"
    "\t}\n"
    "}\n";

// Serves HTTPS with the shared test certificate. The vorna process accepts it only when
// SSL_CERT_FILE names the matching CA file, so each test that uses these options also sets that
// variable.
standins::ListenOptions tlsListen() {
  standins::ListenOptions options;
  options.tls = net::TlsFiles{testCertificates().serverCertificate, testCertificates().serverKey};
  return options;
}

// The real binary with the stand-in code-search service (over HTTPS, trusted through
// SSL_CERT_FILE) as the deployment's, and SOURCEBOT_TOKEN set to its key.
class CodesearchCommandTest : public ::testing::Test {
 protected:
  // The service is already listening when the body runs, which is why its host can be put into the
  // environment here. Tests then change single variables or add files before they run the command.
  CodesearchCommandTest() : service_(tlsListen()) {
    sandbox_.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
    sandbox_.setEnv("VORNA_SOURCEBOT_HOST", service_.host());
    sandbox_.setEnv("SOURCEBOT_TOKEN", "sourcebot-key");
    service_.addFile({"forge/vorna", "src/net/retry.go", "Go",
                      "https://code.test/forge/vorna/src/net/retry.go", kRetryGo});
    // This file has neither "retry" in its text nor an address. It must stay out of the results
    // for "retry", so the expected counts speak of two files, not three.
    service_.addFile({"forge/vorna", "src/net/dial.go", "Go", "", "package net\n"});
    // Language and address are empty, so the expected heading for this file has no "(Go)" part and
    // no address line beneath it.
    service_.addFile({"forge/docs", "docs/retry.md", "", "", "Retry with care.\n"});
    // The stats line is expected to show this as "1ms": 1999999 nanoseconds are cut down to whole
    // milliseconds, where rounding would give 2ms.
    service_.setDuration(1999999);
  }

  // Puts the command group first, so a test passes only what follows it: {"repos"} runs as
  // "codesearch repos". The list is taken by value because it is changed here.
  RunResult vorna(std::vector<std::string> args) {
    args.insert(args.begin(), "codesearch");
    return runVorna(sandbox_, std::move(args));
  }

  Sandbox sandbox_;
  CodeSearch service_;
};

TEST_F(CodesearchCommandTest, SearchSendsTheBodyWithMatchesAlwaysAndPrintsEveryForm) {
  const std::string retryGo =
      "## src/net/retry.go  [forge/vorna]  (Go)\n"
      "   https://code.test/forge/vorna/src/net/retry.go\n";
  const std::string retryMd = "## docs/retry.md  [forge/docs]\n   L1: Retry with care.\n\n";
  // The body is compared as text, not as parsed JSON, so the order of the keys counts: query,
  // matches, then contextLines, which is present only when --context is given.
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"search", "retry"},
       R"({"query":"retry","matches":100})",
       "# 3 match(es) across 2 file(s)\n\n" + retryGo +
           "   L3: // Retry calls fn until it succeeds.\n"
           "func Retry(fn func() error) error {\n\n" +
           retryMd},
      // With context the chunk starts two lines higher but is labelled with its match.
      {{"search", "func Retry", "--context", "2", "--matches", "0", "--files", "0"},
       R"({"query":"func Retry","matches":5000,"contextLines":2})",
       "# 1 match(es) across 1 file(s)\n\n" + retryGo +
           "   L4: \n// Retry calls fn until it succeeds.\nfunc Retry(fn func() error) error {\n"
           "\tfor attempt := 0; ; attempt++ {\n\t\tif err := fn(); err == nil {\n\n"},
      {{"search", "RETRY", "--files", "1", "--stats"},
       R"({"query":"RETRY","matches":100})",
       "# 3 match(es) across 2 file(s) (results truncated — use --files or narrow your query)\n\n" +
           retryGo +
           "   L3: // Retry calls fn until it succeeds.\n"
           "func Retry(fn func() error) error {\n\n"
           "# stats: 1 files shown / 2 total, 3 matches, 1ms, exhaustive=false\n"},
      {{"search", "with care", "--stats"},
       R"({"query":"with care","matches":100})",
       "# 1 match(es) across 1 file(s)\n\n" + retryMd +
           "# stats: 1 files shown / 1 total, 1 matches, 1ms, exhaustive=true\n"},
      {{"search", "no such text"}, R"({"query":"no such text","matches":100})", "No results.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const RunResult r = vorna(c.args);
    expectCleanSuccess(r);
    EXPECT_EQ(r.out, c.out);
    // The service keeps the requests of the earlier cases too, so the last one is the request of
    // this run.
    const net::ServerRequest request = service_.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/search");
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("X-Sourcebot-Api-Key"), "sourcebot-key");
  }
}

// The service bounds only the matches over all files; the limits per file and on files are
// the command's own.
TEST_F(CodesearchCommandTest, FilesAndMatchesPerFileHoldOverWhatTheServiceSends) {
  std::string many;
  for (int i = 0; i < 5; ++i) many += "zzz\n--\n";
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    service_.addFile({"forge/many", name, "", "", many});
  }
  const RunResult r = vorna({"search", "zzz", "--files", "2", "--matches", "3"});
  expectCleanSuccess(r);
  const std::string file = "   L1: zzz\n   L3: zzz\n   L5: zzz\n\n";
  EXPECT_EQ(r.out,
            "# 15 match(es) across 3 file(s) (results truncated — use --files or narrow your "
            "query)\n\n## a.txt  [forge/many]\n" +
                file + "## b.txt  [forge/many]\n" + file);
}

TEST_F(CodesearchCommandTest, ReposReadsEveryPage) {
  // With 100 repositories to a page, 130 need exactly two requests: 100 on the first page and 30
  // on the second. The test also fails if the command asks for a third page.
  for (int i = 1; i <= 130; ++i) {
    service_.addRepo({i, "forge/r" + std::to_string(i), "https://forge.test/r"});
  }
  const RunResult r = vorna({"repos"});
  expectCleanSuccess(r);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 130);
  // "forge/r130" has 10 characters, so 40 spaces fill the column of 50, and two more separate it
  // from the address. Being the last line, it also shows that the second page was printed after
  // the first.
  EXPECT_TRUE(r.out.ends_with("forge/r130" + std::string(40, ' ') + "  https://forge.test/r\n"));
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/repos?page=1&perPage=100");
  EXPECT_EQ(requests[1].target, "/api/repos?page=2&perPage=100");
}

TEST_F(CodesearchCommandTest, ReposListsNamesPaddedToFiftyThenTheAddress) {
  // This run must come before any repository is added: an empty index is a success with its own
  // message, not a failure.
  const RunResult empty = vorna({"repos"});
  expectCleanSuccess(empty);
  EXPECT_EQ(empty.out, "No repositories indexed.\n");
  // At 56 characters the name is wider than the column. It is expected whole, with no padding and
  // just the two separating spaces, while "forge/vorna" (11 characters) gets 39 spaces to reach
  // 50.
  const std::string longName = "forge/" + std::string(50, 'x');
  service_.addRepo({1, "forge/vorna", "https://forge.test/forge/vorna"});
  service_.addRepo({2, longName, "https://forge.test/" + longName});
  const RunResult r = vorna({"repos"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out, "forge/vorna" + std::string(39, ' ') + "  https://forge.test/forge/vorna\n" +
                       longName + "  https://forge.test/" + longName + "\n");
  const net::ServerRequest request = service_.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/repos?page=1&perPage=100");
  EXPECT_EQ(request.header("X-Sourcebot-Api-Key"), "sourcebot-key");
  // A GET carries no body, so no Content-Type is expected, unlike the POST of a search.
  EXPECT_EQ(request.header("Content-Type"), "");
}

// With neither the variable nor the file present, both subcommands must fail before anything is
// sent, hence the check for no requests ahead of writing the file.
TEST_F(CodesearchCommandTest, TheTokenFileServesWhenTheVariableIsUnset) {
  sandbox_.unsetEnv("SOURCEBOT_TOKEN");
  expectCommandFailure(vorna({"repos"}),
                       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                       "~/.config/vorna/sourcebot-token");
  expectCommandFailure(vorna({"search", "retry"}),
                       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                       "~/.config/vorna/sourcebot-token");
  EXPECT_TRUE(service_.requests().empty());

  // The file ends in a newline, but the header checked below must hold the bare key, so the
  // command has to trim what it reads.
  sandbox_.writeFile("home/.config/vorna/sourcebot-token", "sourcebot-key\n");
  const RunResult r = vorna({"search", "with care"});
  expectCleanSuccess(r);
  EXPECT_EQ(service_.requests().back().header("X-Sourcebot-Api-Key"), "sourcebot-key");
}

// Covers a refused key, an error status, answers of the wrong JSON shape and a host that does not
// answer. Each must end as a command failure with nothing on standard output.
TEST_F(CodesearchCommandTest, FailuresCarryTheServiceStatusOrTheTransportError) {
  sandbox_.setEnv("SOURCEBOT_TOKEN", "wrong");
  expectCommandFailure(
      vorna({"search", "retry"}),
      R"(Sourcebot returned HTTP 401: {"statusCode":401,"errorCode":"INVALID_API_KEY","message":"Invalid API key"})");
  sandbox_.setEnv("SOURCEBOT_TOKEN", "sourcebot-key");
  // The whitespace around the body is there to be trimmed: the message is expected to end in "bad
  // gateway" on the same line as the status.
  service_.failNext(502, "\n bad gateway \n");
  expectCommandFailure(vorna({"repos"}), "Sourcebot returned HTTP 502: bad gateway");
  // The two subcommands expect opposite shapes, an object for a search and a list for repos, so
  // each is given the other's shape with status 200.
  service_.failNext(200, "[]");
  expectCommandFailure(vorna({"search", "retry"}),
                       "parsing response: expected a JSON object, got array");
  service_.failNext(200, "{\"repoName\":1}");
  expectCommandFailure(vorna({"repos"}),
                       "parsing response: expected a list of repositories, got object");

  const std::string host = "127.0.0.1:" + std::to_string(freePort());
  expectCommandFailure(vorna({"search", "retry", "--host", host}),
                       "Post \"https://" + host + "/api/search\": Couldn't connect to server");
}

// The token is set and the service is up, so only the argument check can fail here, and it must do
// so before a request goes out.
TEST_F(CodesearchCommandTest, ArgumentCountsAreTheFramesToCheck) {
  expectCommandFailure(vorna({"search"}), "accepts 1 arg(s), received 0");
  expectCommandFailure(vorna({"search", "a", "b"}), "accepts 1 arg(s), received 2");
  expectCommandFailure(vorna({"repos", "x"}),
                       "unknown command \"x\" for \"vorna codesearch repos\"");
  EXPECT_TRUE(service_.requests().empty());
}

// The real binary with the stand-in content-search service as the deployment's, over plain
// HTTP as the in-cluster address is reached, and TYPESENSE_API_KEY set to its key.
class SearchCommandTest : public ::testing::Test {
 protected:
  // The documents differ in which fields they lack, so that the expected output covers the
  // optional parts: no address line, no year, no author. The second issue has "dune" only in its
  // body, so it is found only if the body is searched as well as the title.
  SearchCommandTest() {
    sandbox_.setEnv("VORNA_TYPESENSE_ADDRESS", service_.host());
    sandbox_.setEnv("TYPESENSE_API_KEY", "typesense-key");
    service_.add("forgejo_issues", {{"repo", "forge/vorna"},
                                    {"kind", "issue"},
                                    {"number", 12},
                                    {"title", "Dune subtitles missing"},
                                    {"body", "The player drops them."},
                                    {"state", "open"},
                                    {"url", "https://forge.test/forge/vorna/issues/12"}});
    service_.add("forgejo_issues", {{"repo", "forge/media"},
                                    {"kind", "pull"},
                                    {"title", "Import fix"},
                                    {"body", "Fixes the dune import."},
                                    {"state", "closed"}});
    service_.add("jellyfin_media", {{"kind", "Movie"},
                                    {"title", "Dune"},
                                    {"year", 2021},
                                    {"overview", "A noble family."},
                                    {"url", "https://jf.test/items/1"}});
    // The year is a floating-point number here but an integer in the entry above. Both must print
    // as whole years, this one as "(1984)".
    service_.add("jellyfin_media", {{"kind", "Movie"}, {"title", "Dune"}, {"year", 1984.0}});
    service_.add("jellyfin_media",
                 {{"kind", "Series"}, {"title", "Dune: Prophecy"}, {"overview", "Sisters."}});
    service_.add("audiobookshelf_items", {{"kind", "book"},
                                          {"title", "Dune"},
                                          {"author", "Frank Herbert"},
                                          {"description", "Arrakis."},
                                          {"url", "https://abs.test/item/1"}});
    service_.add("audiobookshelf_items", {{"kind", "podcast"}, {"title", "Dune Pod"}});
  }

  RunResult vorna(std::vector<std::string> args) {
    args.insert(args.begin(), "search");
    return runVorna(sandbox_, std::move(args));
  }

  // The request targets the service received, in order.
  std::vector<std::string> targets() const {
    // Lets a test compare the whole list at once, which checks the number and order of the
    // requests along with their text.
    std::vector<std::string> out;
    for (const auto& r : service_.requests()) out.push_back(r.target);
    return out;
  }

  Sandbox sandbox_;
  ContentSearch service_;
};

// The three expected sections for the query "dune", kept apart so that a test can join just those
// it expects. Each entry ends with a blank line, and the address line is left out when a document
// has none.
const std::string kIssuesOut =
    "## Forgejo issues/PRs (2 result(s))\n"
    "\n"
    "  [forge/vorna/issue] Dune subtitles missing (open)\n"
    "  https://forge.test/forge/vorna/issues/12\n"
    "\n"
    "  [forge/media/pull] Import fix (closed)\n"
    "\n";
const std::string kMediaOut =
    "## Jellyfin media (3 result(s))\n"
    "\n"
    "  [Movie] Dune (2021)\n"
    "  https://jf.test/items/1\n"
    "\n"
    "  [Movie] Dune (1984)\n"
    "\n"
    "  [Series] Dune: Prophecy\n"
    "\n";
const std::string kBooksOut =
    "## AudiobookShelf (2 result(s))\n"
    "\n"
    "  [book] Dune — Frank Herbert\n"
    "  https://abs.test/item/1\n"
    "\n"
    "  [podcast] Dune Pod\n"
    "\n";

// Without source flags all three collections are asked, one request each. The targets are compared
// as text, so the parameter order and the encoding of the commas in query_by as %2C are fixed too.
TEST_F(SearchCommandTest, ItSearchesTheThreeCollectionsInOrderAndPrintsEachForm) {
  const RunResult r = vorna({"dune"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out, kIssuesOut + kMediaOut + kBooksOut);
  EXPECT_EQ(
      targets(),
      (std::vector<std::string>{
          "/collections/forgejo_issues/documents/search?per_page=10&q=dune&query_by=title%2Cbody",
          "/collections/jellyfin_media/documents/"
          "search?per_page=10&q=dune&query_by=title%2Coverview",
          "/collections/audiobookshelf_items/documents/search?per_page=10&q=dune&query_by=title%"
          "2Cauthor%2Cdescription"}));
  for (const auto& request : service_.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("X-Typesense-Api-Key"), "typesense-key");
  }
}

TEST_F(SearchCommandTest, SourceFlagsAndPageSizeNarrowTheSearch) {
  // The flags come after the query and in the opposite order to the output, yet issues are still
  // asked first. The books request is sent but finds nothing, so its section, heading included, is
  // left out.
  const RunResult r = vorna({"dune subtitles", "--abs", "--per-page", "1", "--forgejo"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out,
            "## Forgejo issues/PRs (1 result(s))\n\n"
            "  [forge/vorna/issue] Dune subtitles missing (open)\n"
            "  https://forge.test/forge/vorna/issues/12\n\n");
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                "/collections/forgejo_issues/documents/search?per_page=1&q=dune+subtitles&query_by="
                "title%2Cbody",
                "/collections/audiobookshelf_items/documents/search?per_page=1&q=dune+subtitles&"
                "query_by=title%2Cauthor%2Cdescription"}));

  // The heading gives the total the service found, 3, although --per-page 1 lets only one entry
  // through.
  const RunResult media = vorna({"dune", "--jellyfin", "--per-page", "1"});
  expectCleanSuccess(media);
  EXPECT_EQ(
      media.out,
      "## Jellyfin media (3 result(s))\n\n  [Movie] Dune (2021)\n  https://jf.test/items/1\n\n");
}

// The failing collection is the middle one, so the sections on both sides of it show that the
// search goes on after a failure. The exit status stays 0 and the only trace is the warning on
// standard error.
TEST_F(SearchCommandTest, AFailingCollectionIsWarnedAboutWhileTheOthersPrint) {
  struct Case {
    int status;
    std::string body;
    std::string warning;
  };
  // Status 201 is a failure even with valid JSON, so success is not taken from the whole 2xx
  // range. The 503 body ends in a newline, which must not leave an empty line after the warning.
  // The last case has the right status but a body that does not parse.
  const std::vector<Case> cases = {
      {503, "{\"message\": \"Not Ready or Lagging\"}\n",
       "warn: Jellyfin media: Typesense returned HTTP 503: {\"message\": \"Not Ready or "
       "Lagging\"}\n"},
      {201, "{}", "warn: Jellyfin media: Typesense returned HTTP 201: {}\n"},
      {200, "<html>",
       "warn: Jellyfin media: parsing response: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid "
       "literal; last read: '<'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    service_.failCollection("jellyfin_media", c.status, c.body);
    const RunResult r = vorna({"dune"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, kIssuesOut + kBooksOut);
    EXPECT_EQ(r.err, c.warning);
  }
}

TEST_F(SearchCommandTest, NoResultsWhenNothingMatchesOrEveryCollectionFails) {
  // "Arrakis" occurs in the description of one book but "moon" in no document, so this finds
  // nothing only because a document must hold every word of the query.
  const RunResult none = vorna({"arrakis moon"});
  expectCleanSuccess(none);
  EXPECT_EQ(none.out, "No results.\n");

  // A wrong key is reported once per collection and still ends with status 0 and "No results.",
  // unlike a missing key, which fails the command before any request.
  sandbox_.setEnv("TYPESENSE_API_KEY", "wrong-key");
  const RunResult refused = vorna({"dune"});
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.out, "No results.\n");
  const std::string denied =
      ": Typesense returned HTTP 401: {\"message\":\"Forbidden - a valid `x-typesense-api-key` "
      "header must be sent.\"}\n";
  EXPECT_EQ(refused.err, "warn: Forgejo issues/PRs" + denied + "warn: Jellyfin media" + denied +
                             "warn: AudiobookShelf" + denied);

  // The flag must win over VORNA_TYPESENSE_ADDRESS, and a bare host is reached over plain http, as
  // the address in the warning shows. With --forgejo only one collection is tried, so there is one
  // warning.
  const std::string host = "127.0.0.1:" + std::to_string(freePort());
  const RunResult unreachable = vorna({"dune", "--forgejo", "--host", host});
  EXPECT_EQ(unreachable.exitCode, 0);
  EXPECT_EQ(unreachable.out, "No results.\n");
  EXPECT_EQ(unreachable.err, "warn: Forgejo issues/PRs: Get \"http://" + host +
                                 "/collections/forgejo_issues/documents/search?per_page=10&q=dune&"
                                 "query_by=title%2Cbody\": Couldn't connect to server\n");
}

// A second service over HTTPS runs beside the fixture's own. The --host value and the fixture's
// address are both set as well, so one request at the second service and none at the first show
// that the variable wins and its https scheme is kept.
TEST_F(SearchCommandTest, TypesenseUrlIsTakenVerbatimOverTheHost) {
  ContentSearch secure(tlsListen());
  secure.add("audiobookshelf_items", {{"kind", "book"}, {"title", "Dune Messiah"}});
  // This fixture talks plain HTTP by default and does not set the CA file, so the test must do so
  // before it can reach the second service.
  sandbox_.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
  sandbox_.setEnv("TYPESENSE_URL", secure.url());
  const RunResult r = vorna({"messiah", "--abs", "--host", "127.0.0.1:1"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out, "## AudiobookShelf (1 result(s))\n\n  [book] Dune Messiah\n\n");
  EXPECT_EQ(secure.requests().size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SearchCommandTest, TheKeyComesFromTheVariableElseTheKeyFile) {
  sandbox_.unsetEnv("TYPESENSE_API_KEY");
  expectCommandFailure(vorna({"dune"}),
                       "no Typesense token found; set TYPESENSE_API_KEY or write token to "
                       "~/.config/vorna/typesense-token");
  EXPECT_TRUE(service_.requests().empty());
  // There is whitespace on both sides of the key, and the books are printed only if it is trimmed,
  // since the service answers a wrong key with 401.
  sandbox_.writeFile("home/.config/vorna/typesense-token", "  typesense-key\n");
  const RunResult r = vorna({"dune", "--abs"});
  expectCleanSuccess(r);
  EXPECT_EQ(r.out, kBooksOut);
}

// A query of several words must be passed as one argument: "dune messiah" given as two is
// rejected, not joined, and no request is sent.
TEST_F(SearchCommandTest, ItTakesExactlyOneQuery) {
  expectCommandFailure(vorna({}), "accepts 1 arg(s), received 0");
  expectCommandFailure(vorna({"dune", "messiah"}), "accepts 1 arg(s), received 2");
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace vorna::testing
