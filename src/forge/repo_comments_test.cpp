/*
 * Runs listRepoComments through a ForgejoClient whose transport is a FakeHttp, and checks paging,
 * decoding and error texts; issueNumberOfUrl is tested directly. Small builders make the JSON of a
 * comment and of a page, and the fake serves them while recording the requests. The number of
 * requests shows where paging stopped, and `complete` tells whether it stopped at the end of the
 * list or short of it.
 */
#include "forge/repo_comments.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::FakeHttp;

const std::string kForge = "https://forge.test";
const std::string kList = kForge + "/api/v1/repos/o/r/issues/comments";

// The id returns in the body and as the last digit of the created_at seconds, so comments can be
// told apart: id 7 gives "/claude go 7" and 10:00:07Z. Depending on `pull`, one of the two
// addresses is filled and the other stays empty.
std::string commentJson(int64_t id, int64_t issue, bool pull = false) {
  const std::string url = fmt::format("{}/o/r/{}/{}", kForge, pull ? "pulls" : "issues", issue);
  return fmt::format(
      R"({{"id":{},"user":{{"login":"ann"}},"body":"/claude go {}","created_at":"2027-01-04T10:00:0{}Z",)"
      R"("updated_at":"2027-01-04T10:05:00+01:00","issue_url":"{}","pull_request_url":"{}"}})",
      id, id, id % 10, pull ? "" : url, pull ? url : "");
}

std::string pageOf(int64_t firstId, int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + commentJson(firstId + i, 1 + i % 3);
  return out + "]";
}

// Finds the page only behind an "&", as a later parameter. Without one the result is 0, which
// servePages answers with an empty page.
int pageParam(const std::string& url) {
  const size_t at = url.rfind("&page=");
  return at == std::string::npos ? 0 : std::stoi(url.substr(at + 6));
}

// Answers page p with sizes[p-1] comments (none beyond), with X-Total-Count when total >= 0.
void servePages(FakeHttp& http, std::vector<int> sizes, int64_t total) {
  http.on("GET", kList, [sizes, total](const net::HttpRequest& request) {
    const int page = pageParam(request.url);
    const int count = page >= 1 && page <= static_cast<int>(sizes.size()) ? sizes[page - 1] : 0;
    // Ids start at 1000 on page 1 and at 2000 on page 2, so pages of 50 share no id and the
    // dropping of duplicates cannot lower the expected counts.
    net::HttpResponse response{200, {}, pageOf(page * 1000, count)};
    if (total >= 0) response.headers.push_back({"X-Total-Count", std::to_string(total)});
    // A forge whose Link always offers a next page changes nothing: pages are counted.
    response.headers.push_back({"Link", "<" + request.url + "0>; rel=\"next\""});
    return response;
  });
}

// This is 10:00:00.75 in UTC. The query must carry 10:00:00Z: rounding up instead would skip
// comments made later in that second.
const Timestamp kSince = parseRfc3339("2027-01-04T11:00:00.75+01:00");

TEST(RepoCommentsTest, ItAsksSinceTheWholeSecondInUtcAndReadsEveryMemberItNeeds) {
  FakeHttp http;
  http.on("GET", kList, [](const net::HttpRequest& request) {
    return net::HttpResponse{200,
                             {},
                             pageParam(request.url) > 1
                                 ? "[]"
                                 : "[" + commentJson(7, 42) + "," + commentJson(8, 17, true) + "," +
                                       commentJson(7, 42) + "]"};
  });
  const ForgejoClient forge(http, kForge, "tok");
  const RepoCommentListing listing = listRepoComments(forge, "o/r", kSince);

  ASSERT_EQ(http.requests().size(), 2u);  // the page, then an empty one
  EXPECT_EQ(http.requests()[0].url, kList + "?since=2027-01-04T10%3A00%3A00Z&limit=50&page=1");
  EXPECT_EQ(net::headerValue(http.requests()[0].headers, "Authorization"), "token tok");
  ASSERT_EQ(listing.comments.size(), 2u);  // id 7 listed twice is kept once
  EXPECT_EQ(listing.comments[0],
            (RepoComment{7, 42, "ann", "/claude go 7", parseRfc3339("2027-01-04T10:00:07Z"),
                         parseRfc3339("2027-01-04T10:05:00+01:00")}));
  EXPECT_EQ(listing.comments[1].issue, 17);  // from pull_request_url
  EXPECT_TRUE(listing.complete);
}

TEST(RepoCommentsTest, ItPagesUntilTheEndAndNoFurtherThanItsBound) {
  struct Case {
    const char* name;
    std::vector<int> sizes;
    int64_t total;
    int requests;
    size_t comments;
    bool complete;
  };
  // Without a count, 7 after 50 and 4 after 30 end the listing with no further request, while a
  // lone first page of 3 could be the forge's own page size, so an empty page 2 has to confirm the
  // end. With a count of 100, two pages of 50 suffice although a third exists. The last case stops
  // after 20 pages of 50, which makes 1000 comments.
  const Case cases[] = {
      {"short last page, no count", {50, 50, 7}, -1, 3, 107, true},
      {"one short page, no count: the next one is empty", {3}, -1, 2, 3, true},
      {"a forge that pages by 30: shorter than asked is not the end", {30, 30, 4}, -1, 3, 64, true},
      {"X-Total-Count reached", {50, 50, 50}, 100, 2, 100, true},
      {"no comments", {}, 0, 1, 0, true},
      {"endless full pages and a huge count", std::vector<int>(100, 50), 1'000'000'000'000, 20,
       1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttp http;
    servePages(http, c.sizes, c.total);
    const RepoCommentListing listing =
        listRepoComments(ForgejoClient(http, kForge, "t"), "o/r", kSince);
    EXPECT_EQ(static_cast<int>(http.requests().size()), c.requests);
    EXPECT_EQ(listing.pages, c.requests);
    EXPECT_EQ(listing.comments.size(), c.comments);
    EXPECT_EQ(listing.complete, c.complete);
  }
  // Pages of many bytes end the listing once they pass its bound together.
  FakeHttp heavy;
  servePages(heavy, std::vector<int>(100, 50), -1);
  // The ids served here have four digits, so the pages are equally long: three of them just meet
  // the bound and the fourth passes it.
  const RepoCommentListing cut = listRepoComments(ForgejoClient(heavy, kForge, "t"), "o/r", kSince,
                                                  {.maxListingBytes = 3 * pageOf(1000, 50).size()});
  EXPECT_EQ(heavy.requests().size(), 4u);
  EXPECT_FALSE(cut.complete);

  // A forge that ignores ?page answers its first page again and again.
  FakeHttp http;
  http.reply("GET", kList, 200, pageOf(1, 50));
  // Page 2 repeats ids 1 to 50 and brings nothing new. That ends the listing after 2 requests, as
  // incomplete, because no end was seen.
  const RepoCommentListing listing =
      listRepoComments(ForgejoClient(http, kForge, "t"), "o/r", kSince);
  EXPECT_EQ(http.requests().size(), 2u);
  EXPECT_EQ(listing.comments.size(), 50u);
  EXPECT_FALSE(listing.complete);
}

TEST(RepoCommentsTest, AHostileOrBrokenAnswerFailsWithItsPageAndWhatIsWrong) {
  const std::string good = commentJson(1, 1);
  // `from` must occur in `good` exactly as commentJson writes it, since replace throws
  // std::out_of_range when find returns npos.
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return "[" + text + "]";
  };
  struct Case {
    std::string body;
    std::string error;
    std::vector<net::HttpHeader> headers = {};
    int status = 200;
  };
  // The padded body is an empty array of just over 9 MiB, valid JSON that can fail by its size
  // alone. The last body is cut off inside the comment; its case repeats the shared prefix and so
  // leaves the parser's wording open.
  const Case cases[] = {
      {R"({"id":1})", "expected a JSON array, got object"},
      {"[1]", "comment 1 of the page: expected an object, got number"},
      {with(R"("id":1)", R"("id":"1")"),
       R"(comment 1 of the page: field "id": expected an integer, got string)"},
      {with(R"("id":1)", R"("id":-4)"), R"(field "id": -4 is not a comment id)"},
      {with(R"("user":{"login":"ann"})", R"("user":"ann")"),
       R"(field "user": expected an object, got string)"},
      {with(R"("login":"ann")", R"("login":7)"),
       R"(field "user": field "login": expected a string, got number)"},
      {with(R"("body":"/claude go 1")", R"("body":["x"])"),
       R"(field "body": expected a string, got array)"},
      {with(R"("created_at":"2027-01-04T10:00:01Z")", R"("created_at":"yesterday")"),
       R"(field "created_at")"},
      {with(R"("updated_at":"2027-01-04T10:05:00+01:00",)", ""),
       R"(field "updated_at": missing, expected a string)"},
      {with("/issues/1", "/issues/x1"), "ends in an issue number"},
      {"[" + good + "]", R"(X-Total-Count "many" is not a count)", {{"X-Total-Count", "many"}}},
      {"[" + std::string(9 << 20, ' ') + "]", "bytes, more than the bound of 8388608"},
      {pageOf(1, 51), "the page holds 51 comments, more than the 50 asked for"},
      {R"({"message":"boom"})", R"(Forgejo returned HTTP 500: {"message":"boom"})", {}, 500},
      {"[" + good.substr(0, 20), "listing comments of o/r (page 1): "},
  };
  for (const Case& c : cases) {
    // Shortened so that the 9 MiB body does not flood a failure message.
    SCOPED_TRACE(c.body.substr(0, 200));
    FakeHttp http;
    http.on("GET", kList, [&](const net::HttpRequest&) {
      return net::HttpResponse{c.status, c.headers, c.body};
    });
    const std::string error =
        errorOf([&] { listRepoComments(ForgejoClient(http, kForge, "t"), "o/r", kSince); });
    EXPECT_TRUE(error.starts_with("listing comments of o/r (page 1): ")) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// Zero means "no number", so issue 0 gets the same answer as a malformed address. The last number
// exceeds the int64_t maximum, 9223372036854775807, and must give 0 rather than a wrapped value.
TEST(RepoCommentsTest, IssueNumbersComeOnlyFromAnIssueOrPullAddress) {
  const std::pair<const char*, int64_t> cases[] = {
      {"https://f/o/r/issues/42", 42},
      {"https://f/o/r/pulls/7", 7},
      {"https://f/o/r/issues/", 0},
      {"https://f/o/r/commit/42", 0},
      {"https://f/o/r/issues/0", 0},
      {"https://f/o/r/issues/4x", 0},
      {"", 0},
      {"https://f/o/r/issues/99999999999999999999", 0},
  };
  for (const auto& [url, number] : cases) EXPECT_EQ(issueNumberOfUrl(url), number) << url;
}

}  // namespace
}  // namespace vorna::forge
