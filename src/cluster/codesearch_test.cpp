/*
 * Runs the search and repository commands against a fake HTTP layer, and checks the request
 * encoder and the result printer directly. The command tests set a token, script a reply, run the
 * command and compare the printed text, the recorded requests or the error. Tables of cases share
 * one loop body, with SCOPED_TRACE naming the case that failed. Each command run gets its own
 * TestDeps, so requests and output never carry over from one case to the next.
 */
#include "cluster/codesearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;
using testing::TestDeps;

constexpr const char* kSearchUrl = "https://sourcebot.test/api/search";
// Registered without the query string that the client appends, so the fake has to match a request
// by the part before the question mark.
constexpr const char* kReposUrl = "https://sourcebot.test/api/repos";

// A whole search answer as the service gives it, around these files.
std::string searchAnswer(JsonRecord files, int64_t total = 0, int64_t fileCount = 0,
                         bool exhaustive = true) {
  JsonRecord stats{{"actualMatchCount", total},
                   {"totalMatchCount", total},
                   {"duration", 0},
                   {"fileCount", fileCount}};
  // Counters that the decoder does not read. They are here so that the tests also show that
  // surplus members of `stats` do no harm.
  for (const char* zero :
       {"filesSkipped", "contentBytesLoaded", "indexBytesLoaded", "crashes", "shardFilesConsidered",
        "filesConsidered", "filesLoaded", "shardsScanned", "shardsSkipped", "shardsSkippedFilter",
        "ngramMatches", "ngramLookups", "wait", "matchTreeConstruction", "matchTreeSearch",
        "regexpsConsidered"}) {
    stats[zero] = 0;
  }
  stats["flushReason"] = "";
  return toJson(JsonRecord{{"files", std::move(files)},
                           {"repositoryInfo", JsonRecord::array()},
                           {"isSearchExhaustive", exhaustive},
                           {"stats", std::move(stats)}});
}

// Everything else keeps its default: 5 matches per file, 10 files, no context and no statistics
// line. Expected bodies and texts below rest on these values.
CodesearchSearchOptions searchFor(std::string query) {
  return {.host = "sourcebot.test", .query = std::move(query)};
}

TEST(CodesearchTest, TheSearchBodyAlwaysCarriesMatchesAndLeavesOutZeroContext) {
  struct Case {
    SourcebotSearchRequest request;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"foo", 50, 0}, R"({"query":"foo","matches":50})"},
      {{"foo", 0, 2}, R"({"query":"foo","matches":0,"contextLines":2})"},
      {{"a<b>&\"", 1, -1}, R"({"query":"a\u003cb\u003e\u0026\"","matches":1,"contextLines":-1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encodeSourcebotSearchRequest(c.request), c.want);
  }
}

// The service's `matches` is a total over all files, and it has no file limit: it is asked
// for enough to fill --files files of --matches chunks, within bounds.
TEST(CodesearchTest, TheMatchesAskedForCoverEveryFileWanted) {
  struct Case {
    int files, perFile;
    int64_t asked;
  };
  // The product of files and matches per file is raised to at least 100 and held to at most 5000:
  // 10 x 5 = 50 asks for 100, and 50 x 50 asks for 2500. A zero or negative count means no limit
  // and asks for 5000. The last case multiplies to 10000000000, more than a 32-bit int holds, and
  // must still end at 5000.
  const Case cases[] = {
      {10, 5, 100},  {2, 3, 100},   {50, 50, 2500},         {0, 5, 5000},
      {10, 0, 5000}, {-1, 5, 5000}, {100000, 100000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files of " + std::to_string(c.perFile));
    TestDeps t;
    t.slot.vars["SOURCEBOT_TOKEN"] = "k";
    // An empty result is enough, since only the request is looked at.
    t.http.reply("POST", kSearchUrl, 200, searchAnswer(JsonRecord::array()));
    CodesearchSearchOptions options = searchFor("x");
    options.files = c.files;
    options.matches = c.perFile;
    runCodesearchSearch(options, t.deps());
    ASSERT_EQ(t.http.requests().size(), 1u);
    EXPECT_EQ(parseJson(*t.http.requests()[0].body).at("matches").get<int64_t>(), c.asked);
  }
}

TEST(CodesearchTest, SearchPostsTheQueryWithTheKeyThroughAFifteenSecondClient) {
  TestDeps t;
  // The blanks around the key are deliberate: the header check below expects them to arrive
  // untrimmed.
  t.slot.vars["SOURCEBOT_TOKEN"] = " key-1 ";
  t.http.reply("POST", kSearchUrl, 200, searchAnswer(JsonRecord::array()));
  CodesearchSearchOptions options = searchFor("lang:go \"x\"");
  options.context = 3;
  runCodesearchSearch(options, t.deps());

  const auto sent = t.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(15000));
  const net::HttpRequest& r = sent[0].request;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, kSearchUrl);
  // `matches` is 100 because the defaults, 10 files of 5 matches, give 50, which is below the
  // least amount asked for.
  EXPECT_EQ(r.body, R"({"query":"lang:go \"x\"","matches":100,"contextLines":3})");
  // The exact count makes a header added by mistake fail the test, not just a missing one.
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(net::headerValue(r.headers, "Content-Type"), "application/json");
  EXPECT_EQ(net::headerValue(r.headers, "X-Sourcebot-Api-Key"), " key-1 ");  // as set
  EXPECT_EQ(t.out.str(), "No results.\n");
}

// Every file gets the branch `main`, which appears in none of the expected texts: branches are
// decoded but not printed.
SourcebotFile file(std::string name, std::string repo, std::string language, std::string url,
                   std::vector<SourcebotChunk> chunks) {
  return {std::move(name), std::move(repo), std::move(language),
          std::move(url),  {"main"},        std::move(chunks)};
}

TEST(CodesearchTest, ResultsPrintAHeadingPerFileAndLabelChunksByTheirFirstMatch) {
  struct Case {
    std::string name;
    SourcebotSearchResponse response;
    bool stats;
    std::string want;
  };
  const SourcebotFile full =
      file("src/a.go", "forge/vorna", "Go", "https://code.test/a.go",
           {{"ctx\nfunc A() {\nctx\n\n", 10, {12, 11}}, {"only line\n", 40, {}}});
  // An empty language and web address drop their parts of the output altogether, and content
  // without a final newline gets one.
  const SourcebotFile bare = file("README", "forge/docs", "", "", {{"hello", 1, {1}}});
  // The four numbers are total matches, actual matches, file count and duration in nanoseconds.
  // The summary takes the total, so the second case says 9 and not 4. Durations are cut to whole
  // milliseconds: 1999999 prints as 1ms and 2000000 as 2ms. With no files the statistics line is
  // left out too, even though it was asked for and the total is 5.
  const std::vector<Case> cases = {
      {"exhaustive",
       {{full}, true, {3, 3, 1, 0}},
       false,
       "# 3 match(es) across 1 file(s)\n"
       "\n"
       "## src/a.go  [forge/vorna]  (Go)\n"
       "   https://code.test/a.go\n"
       "   L12: ctx\nfunc A() {\nctx\n"
       "   L40: only line\n"
       "\n"},
      {"truncated with stats",
       {{bare, full}, false, {9, 4, 7, 1999999}},
       true,
       "# 9 match(es) across 7 file(s) (results truncated — use --files or narrow your query)\n"
       "\n"
       "## README  [forge/docs]\n"
       "   L1: hello\n"
       "\n"
       "## src/a.go  [forge/vorna]  (Go)\n"
       "   https://code.test/a.go\n"
       "   L12: ctx\nfunc A() {\nctx\n"
       "   L40: only line\n"
       "\n"
       "# stats: 2 files shown / 7 total, 9 matches, 1ms, exhaustive=false\n"},
      {"stats when exhaustive",
       {{bare}, true, {1, 1, 1, 2000000}},
       true,
       "# 1 match(es) across 1 file(s)\n\n## README  [forge/docs]\n   L1: hello\n\n"
       "# stats: 1 files shown / 1 total, 1 matches, 2ms, exhaustive=true\n"},
      {"nothing", {{}, false, {5, 0, 5, 0}}, true, "No results.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    printSourcebotResults(out, c.response, c.stats);
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(CodesearchTest, TheReplyIsDecodedFromTheServiceJson) {
  TestDeps t;
  t.slot.vars["SOURCEBOT_TOKEN"] = "k";
  t.http.reply("POST", kSearchUrl, 200, R"({
    "files": [{"fileName": {"text": "x.c", "matchRanges": []}, "repository": "r",
               "language": "C", "webUrl": "", "branches": null, "extra": 1,
               "chunks": [{"content": "int x;\n", "contentStart": {"lineNumber": 4},
                           "matchRanges": [{"start": {"lineNumber": 5, "column": 1},
                                            "end": {"lineNumber": 5, "column": 4}}]}]}],
    "isSearchExhaustive": true,
    "stats": {"totalMatchCount": 1, "actualMatchCount": 1, "fileCount": 1, "duration": 3}})");
  runCodesearchSearch(searchFor("x"), t.deps());
  EXPECT_EQ(t.out.str(), "# 1 match(es) across 1 file(s)\n\n## x.c  [r]  (C)\n   L5: int x;\n\n");
}

// What the service answers is cut to --files files of --matches chunks each; a cut makes the
// result not exhaustive.
TEST(CodesearchTest, FilesAndMatchesPerFileAreKeptHere) {
  // Chunk i holds the text m<i> and has its start and its match on line i, so each printed line
  // tells which chunk it came from.
  const auto chunks = [](int n) {
    std::vector<SourcebotChunk> list;
    for (int i = 1; i <= n; ++i) list.push_back({"m" + std::to_string(i), i, {i}});
    return list;
  };
  const auto answer = [&](const std::vector<int>& perFile) {
    JsonRecord files = JsonRecord::array();
    for (size_t f = 0; f < perFile.size(); ++f) {
      JsonRecord list = JsonRecord::array();
      for (const SourcebotChunk& c : chunks(perFile[f])) {
        const JsonRecord at{{"byteOffset", 0}, {"lineNumber", c.contentStartLine}, {"column", 1}};
        // The additional braces around start and end make `matchRanges` an array with one object
        // in it, which is the shape the decoder expects.
        list.push_back({{"content", c.content},
                        {"contentStart", at},
                        {"matchRanges", {{{"start", at}, {"end", at}}}}});
      }
      files.push_back(
          {{"fileName",
            {{"text", "f" + std::to_string(f + 1)}, {"matchRanges", JsonRecord::array()}}},
           {"repository", "r"},
           {"repositoryId", 1},
           {"language", ""},
           {"webUrl", ""},
           {"chunks", list}});
    }
    // The totals are fixed at 9 matches in 3 files, whatever is served, and the answer calls
    // itself exhaustive. The summary must therefore repeat the service's counts, and a truncation
    // note can come only from the cut made on this side.
    return searchAnswer(files, 9, 3);
  };
  struct Case {
    int files, perFile;
    std::vector<int> served;
    std::string want;
  };
  const std::string truncated = " (results truncated — use --files or narrow your query)";
  // In the first case f3 goes because of the file limit and m4 of f1 because of the match limit,
  // while f2 keeps its single chunk. Zero for both limits keeps everything and adds no note. In
  // the third case the file limit of 5 is not reached, but f2 loses its second chunk, and that
  // alone brings the note.
  const Case cases[] = {
      {2,
       3,
       {4, 1, 4},
       "# 9 match(es) across 3 file(s)" + truncated +
           "\n\n## f1  [r]\n   L1: m1\n   L2: m2\n   L3: m3\n\n## f2  [r]\n   L1: m1\n\n"},
      {0,
       0,
       {4, 1},
       "# 9 match(es) across 3 file(s)\n\n## f1  [r]\n   L1: m1\n   L2: m2\n   L3: m3\n   L4: "
       "m4\n\n## f2  [r]\n   L1: m1\n\n"},
      {5,
       1,
       {1, 2},
       "# 9 match(es) across 3 file(s)" + truncated +
           "\n\n## f1  [r]\n   L1: m1\n\n## f2  [r]\n   L1: m1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.files) + " files of " + std::to_string(c.perFile));
    TestDeps t;
    t.slot.vars["SOURCEBOT_TOKEN"] = "k";
    t.http.reply("POST", kSearchUrl, 200, answer(c.served));
    CodesearchSearchOptions options = searchFor("m");
    options.files = c.files;
    options.matches = c.perFile;
    runCodesearchSearch(options, t.deps());
    EXPECT_EQ(t.out.str(), c.want);
  }
}

TEST(CodesearchTest, ReposReadsEveryPageOrSaysHowManyAreLeft) {
  // A page of `count` repositories numbered from `first`.
  const auto page = [](int first, int count) {
    JsonRecord list = JsonRecord::array();
    for (int i = first; i < first + count; ++i) {
      list.push_back({{"codeHostType", "gitea"},
                      {"repoId", i},
                      {"repoName", "r" + std::to_string(i)},
                      {"webUrl", "u"},
                      {"isFork", false},
                      {"isArchived", false}});
    }
    return toJson(list);
  };
  struct Case {
    const char* name;
    const char* total;  // X-Total-Count; "" for none
    int pageSize;       // of every page but the short last one
    int pages;          // full pages before a short one; -1: every page is full
    bool samePage;      // the service ignores ?page
    size_t requests;
    size_t lines;
    std::string tail;
  };
  // "two pages" ends on a short page: 100 + 50 = 150. "ends at the total" would be served full
  // pages for ever and stops because 2 x 100 reaches the announced 200. "ignores the page" needs a
  // second request to find that nothing new comes. The last two stop at the limit of 100 pages:
  // 10000 repositories and one closing line make 10001 lines, and 25000 - 10000 leaves 15000.
  const Case cases[] = {
      {"two pages", "150", 100, 1, false, 2, 150, "r150  "},
      {"ends at the total", "200", 100, -1, false, 2, 200, "r200  "},
      {"ignores the page", "", 100, -1, true, 2, 100, "r100  "},
      {"more than are read", "25000", 100, -1, false, 100, 10001, "(15000 more not listed)"},
      {"more, count unknown", "", 100, -1, false, 100, 10001, "(more not listed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    t.slot.vars["SOURCEBOT_TOKEN"] = "k";
    t.http.on("GET", kReposUrl, [&](const net::HttpRequest& request) {
      // The query is `?page=N&perPage=100`. The search is case-sensitive, so `perPage=` cannot
      // match; the 5 skips the text `page=`, and stoi stops at the ampersand.
      const size_t at = request.url.find("page=");
      const int number = c.samePage ? 1 : std::stoi(request.url.substr(at + 5));
      // With `pages` at 1, page 2 is the short one of 50. The value -1 turns this off, so every
      // page is full.
      const int count = c.pages >= 0 && number > c.pages ? 50 : c.pageSize;
      // Page 2 of 100 starts at (2 - 1) x 100 + 1 = 101, so the ids run on without a gap or a
      // repeat unless samePage holds the number at 1.
      net::HttpResponse response{200, {}, page((number - 1) * c.pageSize + 1, count)};
      if (*c.total != '\0') response.headers.push_back({"X-Total-Count", c.total});
      return response;
    });
    runCodesearchRepos({.host = "sourcebot.test"}, t.deps());
    const std::string out = t.out.str();
    EXPECT_EQ(t.http.requests().size(), c.requests);
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.lines);
    // The output ends in a newline, so the search for the one before the last line starts a
    // character earlier. If there is no other, npos + 1 wraps to 0 and the whole text is taken.
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with(c.tail)) << last;
    EXPECT_EQ(t.http.requests().front().url, std::string(kReposUrl) + "?page=1&perPage=100");
  }
}

TEST(CodesearchTest, ReposListsNameAndAddressOrSaysNoneAreIndexed) {
  struct Case {
    std::string body;
    std::string want;
  };
  const std::string longName(52, 'n');
  // Padding counts characters, not bytes: "forge/vorna" has 11 and gets 39 blanks, "forge/ünï" has
  // 9 in 11 bytes of UTF-8 and gets 41. The name of 52 is longer than the column and is printed
  // whole, still followed by the two blanks. An empty address leaves the padding at the end of the
  // line. An empty list and null read the same.
  const std::vector<Case> cases = {
      {R"([{"repoId":1,"repoName":"forge/vorna","webUrl":"https://forge.test/vorna"},)"
       R"({"repoId":2,"repoName":"forge/ünï","webUrl":""},)"
       R"({"repoId":3,"repoName":")" +
           longName + R"(","webUrl":"https://x"}])",
       "forge/vorna" + std::string(39, ' ') + "  https://forge.test/vorna\n" + "forge/ünï" +
           std::string(41, ' ') + "  \n" + longName + "  https://x\n"},
      {"[]", "No repositories indexed.\n"},
      {"null", "No repositories indexed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TestDeps t;
    t.slot.vars["SOURCEBOT_TOKEN"] = "key-1";
    t.http.reply("GET", kReposUrl, 200, c.body);
    runCodesearchRepos({.host = "sourcebot.test"}, t.deps());
    EXPECT_EQ(t.out.str(), c.want);
    const auto sent = t.http.sent();
    // Each of these lists is shorter than a full page, so a single request must do.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(sent[0].request.body, std::nullopt);
    ASSERT_EQ(sent[0].request.headers.size(), 1u);
    EXPECT_EQ(net::headerValue(sent[0].request.headers, "X-Sourcebot-Api-Key"), "key-1");
  }
}

TEST(CodesearchTest, AMissingTokenFailsBeforeAnythingIsSent) {
  for (const bool search : {false, true}) {
    TestDeps t;
    // A variable that is set but empty counts as no token.
    t.slot.vars["SOURCEBOT_TOKEN"] = "";
    const std::string error = errorOf([&] {
      if (search) {
        runCodesearchSearch(searchFor("x"), t.deps());
      } else {
        runCodesearchRepos({.host = "sourcebot.test"}, t.deps());
      }
    });
    EXPECT_EQ(error,
              "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
              "~/.config/vorna/sourcebot-token");
    EXPECT_TRUE(t.http.requests().empty());
  }
}

TEST(CodesearchTest, FailuresOfTheExchangeComeBackAsTheServiceWordsThem) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeHttp&)> stub;
    std::string want;
  };
  // Builds a stub that scripts one reply. Status and body are captured by copy because the stub
  // runs long after this call has returned.
  const auto answer = [](int status, std::string body) {
    return
        [status, body](testing::FakeHttp& http) { http.reply("POST", kSearchUrl, status, body); };
  };
  // The transport error comes through without a prefix, and only decoding failures get "parsing
  // response". The 401 body loses its outer blank and newline. 300 is the lowest status refused,
  // and its empty body leaves the message ending after the colon and blank. In "wrong type" the
  // text "7" is not converted to a number; that chunk also lacks `content`, which is not what is
  // complained about, so a missing string passes.
  const std::vector<Case> cases = {
      {"transport", [](testing::FakeHttp& http) { http.refuse(kSearchUrl); },
       "Post \"https://sourcebot.test/api/search\": Couldn't connect to server"},
      {"401", answer(401, " {\"message\":\"bad key\"}\n"),
       "Sourcebot returned HTTP 401: {\"message\":\"bad key\"}"},
      {"300", answer(300, ""), "Sourcebot returned HTTP 300: "},
      {"not JSON", answer(200, "oops"),
       "parsing response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: 'o'"},
      {"wrong type", answer(200, R"({"files":[{"chunks":[{"contentStart":{"lineNumber":"7"}}]}]})"),
       "parsing response: field \"lineNumber\": expected an integer, got string"},
      {"files not a list", answer(200, R"({"files":{}})"),
       "parsing response: field \"files\": expected an array, got object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    t.slot.vars["SOURCEBOT_TOKEN"] = "k";
    c.stub(t.http);
    EXPECT_EQ(errorOf([&] { runCodesearchSearch(searchFor("x"), t.deps()); }), c.want);
    // A failed search must not leave part of a result on the output.
    EXPECT_EQ(t.out.str(), "");
  }
}

}  // namespace
}  // namespace vorna::cluster
