/*
 * Runs runSearch against a fake HTTP client and compares the requests sent, the text on both
 * output streams and the errors thrown. Each test registers canned replies by URL, sets
 * environment variables in the slot, calls runSearch once per case and then inspects what the
 * fakes recorded. The expected texts are written out in full, so a change to a heading, the
 * spacing or an error message shows up here.
 */
#include "cluster/search.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;
using testing::TestDeps;

// Start of the URL of all three collections: a reply registered for it serves whichever of them is
// asked, while the longer URLs below address one collection each.
constexpr const char* kBase = "http://typesense.test:8108/collections/";
const std::string kIssues = std::string(kBase) + "forgejo_issues/documents/search";
const std::string kMedia = std::string(kBase) + "jellyfin_media/documents/search";
const std::string kBooks = std::string(kBase) + "audiobookshelf_items/documents/search";

// Builds a search reply as JSON text. `found` is independent of the number of documents, so a test
// can claim more matches than it returns; `highlights` and `page` are members the decoder does not
// read.
std::string result(int found, const std::vector<JsonMap>& documents) {
  JsonMap hits = JsonMap::array();
  for (const JsonMap& d : documents)
    hits.push_back({{"document", d}, {"highlights", JsonMap::array()}});
  return JsonMap{{"found", found}, {"hits", hits}, {"page", 1}}.dump();
}

SearchOptions searchFor(std::string query) {
  return {.host = "typesense.test:8108", .query = std::move(query)};
}

class SearchTest : public ::testing::Test {
 protected:
  // Without a key runSearch throws before it sends a request, so the fixture sets one for every
  // test.
  SearchTest() { t_.slot.vars["TYPESENSE_API_KEY"] = "ts-key"; }

  // The collections asked, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> urls;
    // The query string is cut off: these comparisons are about which collections were asked and in
    // what order.
    for (const auto& r : t_.http.requests()) urls.push_back(r.url.substr(0, r.url.find('?')));
    return urls;
  }

  TestDeps t_;
};

TEST_F(SearchTest, EachCollectionIsAskedWithItsFieldsTheKeyAndAFifteenSecondClient) {
  t_.http.reply("GET", kBase, 200, result(0, {}));
  // The query holds a space, "&" and "/", each of which has to be escaped to stay inside the `q`
  // parameter.
  SearchOptions options = searchFor("dune & co/2");
  options.perPage = 3;
  runSearch(options, t_.deps());

  const auto sent = t_.http.sent();
  ASSERT_EQ(sent.size(), 3u);
  // The parameters come out ordered by name, not in the order the client lists them. The space
  // becomes "+", "&" becomes %26, "/" becomes %2F and the comma between the field names %2C.
  EXPECT_EQ(sent[0].request.url, kIssues + "?per_page=3&q=dune+%26+co%2F2&query_by=title%2Cbody");
  EXPECT_EQ(sent[1].request.url,
            kMedia + "?per_page=3&q=dune+%26+co%2F2&query_by=title%2Coverview");
  EXPECT_EQ(sent[2].request.url,
            kBooks + "?per_page=3&q=dune+%26+co%2F2&query_by=title%2Cauthor%2Cdescription");
  for (const auto& s : sent) {
    EXPECT_EQ(s.request.method, "GET");
    // The 15 seconds of kTypesenseTimeout, written as a number so that changing the constant fails
    // here.
    EXPECT_EQ(s.timeout, std::chrono::milliseconds(15000));
    ASSERT_EQ(s.request.headers.size(), 1u);
    EXPECT_EQ(s.request.headers[0].name, "X-Typesense-Api-Key");
    EXPECT_EQ(s.request.headers[0].value, "ts-key");
  }
  // A collection without matches prints no heading either, which leaves only the closing line.
  EXPECT_EQ(t_.out.str(), "No results.\n");
  EXPECT_EQ(t_.err.str(), "");
}

TEST_F(SearchTest, SourceFlagsPickCollectionsInTableOrder) {
  struct Case {
    bool forgejo, jellyfin, abs;
    std::vector<std::string> want;
  };
  // No flag set means all three collections, the same as all flags set. With forgejo and abs the
  // media collection in the middle is left out and the order of the others stays.
  const std::vector<Case> cases = {
      {false, false, false, {kIssues, kMedia, kBooks}},
      {true, false, true, {kIssues, kBooks}},
      {false, true, false, {kMedia}},
      {true, true, true, {kIssues, kMedia, kBooks}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.want));
    // asked() reads the whole record of requests, so those of the previous case have to go first.
    t_.http.clearRequests();
    t_.http.reply("GET", kBase, 200, result(0, {}));
    SearchOptions options = searchFor("x");
    options.forgejo = c.forgejo;
    options.jellyfin = c.jellyfin;
    options.abs = c.abs;
    runSearch(options, t_.deps());
    EXPECT_EQ(asked(), c.want);
  }
}

TEST_F(SearchTest, EachCollectionPrintsItsDocumentsInItsOwnForm) {
  // The heading shows `found`, 12, although only two documents are returned. In the second one the
  // numeric title and the missing repo and state read as empty text, which gives "[/issue]  ()",
  // and without a url there is no link line.
  t_.http.reply("GET", kIssues, 200,
                result(12, {{{"repo", "forge/vorna"},
                             {"kind", "pr"},
                             {"title", "Fix <sync>"},
                             {"state", "open"},
                             {"url", "https://forge.test/pulls/4"},
                             {"number", 4}},
                            {{"title", 7}, {"kind", "issue"}}}));
  // The year is printed as a whole number: 1999.0 gives 1999 and 2021.9 is cut to 2021, not
  // rounded up. A missing year, 0 and the text "1999" all leave the parentheses out.
  t_.http.reply(
      "GET", kMedia, 200,
      result(
          5,
          {{{"kind", "movie"}, {"title", "Dune"}, {"year", 1999.0}},
           {{"kind", "movie"}, {"title", "Late"}, {"year", 2021.9}, {"url", "https://jf.test/2"}},
           {{"kind", "series"}, {"title", "No year"}},
           {{"kind", "series"}, {"title", "Zero"}, {"year", 0}},
           {{"kind", "series"}, {"title", "Text"}, {"year", "1999"}}}));
  // An empty author drops the dash as well as the name.
  t_.http.reply("GET", kBooks, 200,
                result(2, {{{"kind", "book"},
                            {"title", "Dune"},
                            {"author", "Frank Herbert"},
                            {"url", "https://abs.test/1"}},
                           {{"kind", "podcast"}, {"title", "Anon"}, {"author", ""}}}));
  runSearch(searchFor("dune"), t_.deps());
  EXPECT_EQ(t_.out.str(),
            "## Forgejo issues/PRs (12 result(s))\n"
            "\n"
            "  [forge/vorna/pr] Fix <sync> (open)\n"
            "  https://forge.test/pulls/4\n"
            "\n"
            "  [/issue]  ()\n"
            "\n"
            "## Jellyfin media (5 result(s))\n"
            "\n"
            "  [movie] Dune (1999)\n"
            "\n"
            "  [movie] Late (2021)\n"
            "  https://jf.test/2\n"
            "\n"
            "  [series] No year\n"
            "\n"
            "  [series] Zero\n"
            "\n"
            "  [series] Text\n"
            "\n"
            "## AudiobookShelf (2 result(s))\n"
            "\n"
            "  [book] Dune — Frank Herbert\n"
            "  https://abs.test/1\n"
            "\n"
            "  [podcast] Anon\n"
            "\n");
  EXPECT_EQ(t_.err.str(), "");
}

TEST_F(SearchTest, AFailingCollectionIsWarnedAboutAndTheOthersStillPrint) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeHttp&)> failMedia;
    std::string warning;
  };
  // Captures status and body by value, because the returned function is called long after the
  // arguments of answer() are gone.
  const auto answer = [](int status, std::string body) {
    return [status, body](testing::FakeHttp& http) { http.reply("GET", kMedia, status, body); };
  };
  // Each case breaks only the media request. The 201 body would decode without trouble, so that
  // row shows that the status alone decides; the 404 body ends in a line feed that must not appear
  // twice in the warning. The last two rows are valid JSON with a member of the wrong type.
  const std::vector<Case> cases = {
      {"transport", [](testing::FakeHttp& http) { http.refuse(kMedia); },
       "warn: Jellyfin media: Get \"" + kMedia +
           "?per_page=10&q=x&query_by=title%2Coverview\": Couldn't connect to server\n"},
      {"201", answer(201, result(1, {{{"title", "t"}}})),
       "warn: Jellyfin media: Typesense returned HTTP 201: " + result(1, {{{"title", "t"}}}) +
           "\n"},
      {"404", answer(404, "{\"message\": \"Not Found\"}\n"),
       "warn: Jellyfin media: Typesense returned HTTP 404: {\"message\": \"Not Found\"}\n"},
      {"not JSON", answer(200, "<html>"),
       "warn: Jellyfin media: parsing response: parse error at line 1, column 1: syntax error "
       "while parsing value - invalid "
       "literal; last read: '<'\n"},
      {"found not a number", answer(200, R"({"found":"1","hits":[]})"),
       "warn: Jellyfin media: parsing response: field \"found\": expected an integer, got "
       "string\n"},
      {"document not an object", answer(200, R"({"found":1,"hits":[{"document":[]}]})"),
       "warn: Jellyfin media: parsing response: field \"document\": expected an object, got "
       "array\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh set of fakes for each case, so that replies and output of an earlier one cannot leak
    // into the comparison.
    TestDeps t;
    t.slot.vars["TYPESENSE_API_KEY"] = "k";
    t.http.reply("GET", kIssues, 200, result(0, {}));
    c.failMedia(t.http);
    // The books are asked after the failing media, so their output proves that the search went on.
    t.http.reply("GET", kBooks, 200, result(1, {{{"kind", "book"}, {"title", "B"}}}));
    runSearch(searchFor("x"), t.deps());
    EXPECT_EQ(t.out.str(), "## AudiobookShelf (1 result(s))\n\n  [book] B\n\n");
    EXPECT_EQ(t.err.str(), c.warning);
  }
}

TEST_F(SearchTest, NoResultsWhenEveryCollectionFailsOrFindsNothing) {
  t_.http.reply("GET", kIssues, 500, "down");
  t_.http.reply("GET", kMedia, 200, result(0, {}));
  t_.http.refuse(kBooks);
  runSearch(searchFor("x"), t_.deps());
  EXPECT_EQ(t_.out.str(), "No results.\n");
  // rfind with position 0 yields 0 exactly when the text begins with the given string. The rest of
  // the transport message is left open, and the media search, which succeeded without matches,
  // adds no warning between the two.
  EXPECT_EQ(t_.err.str().rfind("warn: Forgejo issues/PRs: Typesense returned HTTP 500: down\n"
                               "warn: AudiobookShelf: Get ",
                               0),
            0u)
      << t_.err.str();
}

TEST_F(SearchTest, TheUrlVariableIsTakenVerbatimOverTheHost) {
  // Scheme and path prefix differ from what the host would give, so the URL checked below can only
  // come from the variable.
  t_.slot.vars["TYPESENSE_URL"] = "https://search.test/ts";
  t_.http.reply("GET", "https://search.test/ts/collections/", 200, result(0, {}));
  SearchOptions options = searchFor("x");
  // One collection is enough here and keeps the record to a single request.
  options.abs = true;
  runSearch(options, t_.deps());
  ASSERT_EQ(t_.http.requests().size(), 1u);
  EXPECT_EQ(t_.http.requests()[0].url,
            "https://search.test/ts/collections/audiobookshelf_items/documents/search?per_page=10&"
            "q=x&query_by=title%2Cauthor%2Cdescription");
}

TEST_F(SearchTest, AMissingKeyFailsBeforeAnythingIsSent) {
  // With the variable gone, the lookup turns to the token file below HOME; the message expected
  // here means that it gave no token either. The error is thrown to the caller, not printed as a
  // warning for each collection.
  t_.slot.vars.erase("TYPESENSE_API_KEY");
  EXPECT_EQ(errorOf([&] { runSearch(searchFor("x"), t_.deps()); }),
            "no Typesense token found; set TYPESENSE_API_KEY or write token to "
            "~/.config/vorna/typesense-token");
  EXPECT_TRUE(t_.http.requests().empty());
  EXPECT_EQ(t_.out.str(), "");
}

}  // namespace
}  // namespace vorna::cluster
