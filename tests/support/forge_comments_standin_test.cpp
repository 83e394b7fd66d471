// The stand-in forge's comment listings and edits, held to what the real forge does: a
// reconciliation built against a stand-in that pages, orders or filters differently would
// lose or repeat requests against the real one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "standins/forge.h"

namespace vorna::standins {
namespace {

// Gives each test a fresh forge, reached over real HTTP, with users ann and bob and two
// repositories: o/r with issues 1 to 3 and o/other with one. now_ is declared before forge_, so it
// is still alive while the forge, whose clock reads it, is being destroyed.
class ForgeCommentsStandinTest : public ::testing::Test {
 protected:
  ForgeCommentsStandinTest() {
    forge_.addUser("tok-ann", "ann");
    forge_.addUser("tok-bob", "bob");
    forge_.addRepo("o/r");
    forge_.addRepo("o/other");
    // The lambda reads now_ at the time of the call, so a test moves the forge's clock by
    // assigning to it.
    forge_.setClock([this] { return now_; });
    Forge::Issue issue;
    issue.title = "T";
    issue.author = "ann";
    for (int i = 0; i < 3; ++i) forge_.addIssue("o/r", issue);
    forge_.addIssue("o/other", issue);
  }

  // Adds a comment in-process with a creation time of the test's choosing, in any order, and
  // returns its id.
  int64_t comment(int64_t issue, std::string createdAt, std::string author = "ann",
                  const char* repo = "o/r") {
    Forge::Comment c;
    c.author = std::move(author);
    c.body = "c";
    c.createdAt = std::move(createdAt);
    return forge_.addComment(repo, issue, std::move(c));
  }

  // target goes into the URL unchanged, so a query in it must already be percent-encoded.
  net::HttpResponse call(const std::string& method, const std::string& target,
                         const std::string& token = "tok-ann",
                         std::optional<std::string> body = std::nullopt) {
    net::HttpRequest request;
    request.method = method;
    request.url = forge_.url() + "/api/v1/repos/" + target;
    request.headers = {{"Authorization", "token " + token}};
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    return client_.send(request);
  }

  // The ids of a listing, in the order answered.
  static std::vector<int64_t> ids(const net::HttpResponse& r) {
    std::vector<int64_t> out;
    for (const auto& c : parseJson(r.body)) out.push_back(c["id"].get<int64_t>());
    return out;
  }

  std::string now_ = "2024-05-01T12:00:00Z";
  Forge forge_;
  net::HttpClient client_{std::chrono::milliseconds(5000)};
};

TEST_F(ForgeCommentsStandinTest, RepositoryListingPagesOldestFirstWithTotalAndLinks) {
  // Made out of creation order, across issues; another repository's comment stays out.
  const int64_t c3 = comment(2, "2024-05-01T10:03:00Z");
  // As text this is the latest time here, yet it must come first: sorting has to go by the
  // instant, not the string.
  const int64_t c1 = comment(1, "2024-05-01T12:01:00+02:00");  // 10:01Z
  const int64_t c4 = comment(3, "2024-05-01T10:04:00Z");
  const int64_t c2 = comment(1, "2024-05-01T10:02:00Z");
  const int64_t c2b = comment(3, "2024-05-01T10:02:00Z");  // same second: by id
  comment(1, "2024-05-01T10:00:00Z", "ann", "o/other");

  const net::HttpResponse all = call("GET", "o/r/issues/comments");
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(ids(all), (std::vector<int64_t>{c1, c2, c2b, c3, c4}));
  EXPECT_EQ(all.header("X-Total-Count"), "5");
  EXPECT_EQ(all.header("Link"), "");
  const JsonMap first = parseJson(all.body)[0];
  EXPECT_EQ(first["user"]["login"], "ann");
  // The offset is given back as stored, not converted to UTC.
  EXPECT_EQ(first["created_at"], "2024-05-01T12:01:00+02:00");
  EXPECT_EQ(first["updated_at"], first["created_at"]);
  EXPECT_EQ(first["issue_url"], forge_.url() + "/o/r/issues/1");

  const std::string base = forge_.url() + "/api/v1/repos/o/r/issues/comments?";
  struct Page {
    std::string query;
    std::vector<int64_t> ids;
    std::string link;
  };
  // Five comments at two a page make pages of 2, 2 and 1. The first page has no first or prev link
  // and the last no next or last. Page 9 lies past the end: it lists nothing, and its prev is 2,
  // the same as page 3's. Links put limit before page whatever order the query used.
  const Page pages[] = {
      {"limit=2",
       {c1, c2},
       "<" + base + "limit=2&page=2>; rel=\"next\",<" + base + "limit=2&page=3>; rel=\"last\""},
      {"page=2&limit=2",
       {c2b, c3},
       "<" + base + "limit=2&page=3>; rel=\"next\",<" + base + "limit=2&page=3>; rel=\"last\",<" +
           base + "limit=2&page=1>; rel=\"first\",<" + base + "limit=2&page=1>; rel=\"prev\""},
      {"limit=2&page=3",
       {c4},
       "<" + base + "limit=2&page=1>; rel=\"first\",<" + base + "limit=2&page=2>; rel=\"prev\""},
      {"limit=2&page=9",
       {},
       "<" + base + "limit=2&page=1>; rel=\"first\",<" + base + "limit=2&page=2>; rel=\"prev\""},
      {"limit=0&page=0", {c1, c2, c2b, c3, c4}, ""},  // the defaults
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.query);
    const net::HttpResponse r = call("GET", "o/r/issues/comments?" + p.query);
    EXPECT_EQ(ids(r), p.ids);
    EXPECT_EQ(r.header("X-Total-Count"), "5");
    EXPECT_EQ(r.header("Link"), p.link);
  }

  // Page size: 30 by default, at most 50.
  for (int i = 0; i < 50; ++i) comment(2, "2024-05-01T11:00:00Z");
  // There are now 5 + 50 = 55 comments. With limit=100 cut to 50, page 2 starts after the 50th and
  // holds the last 5, so the cap governs the paging as well as the size.
  EXPECT_EQ(ids(call("GET", "o/r/issues/comments")).size(), 30u);
  EXPECT_EQ(ids(call("GET", "o/r/issues/comments?limit=100")).size(), 50u);
  EXPECT_EQ(ids(call("GET", "o/r/issues/comments?limit=100&page=2")).size(), 5u);
  EXPECT_EQ(call("GET", "nobody/none/issues/comments").status, 404);
  EXPECT_EQ(call("GET", "o/r/issues/comments", "tok-wrong").status, 401);
}

TEST_F(ForgeCommentsStandinTest, SinceAndBeforeAreInclusiveOnTheUpdateTimeAndEditsMoveIt) {
  const int64_t a = comment(1, "2024-05-01T10:01:00Z");
  // The fraction matters below: before=10:02:00 must still include this comment, so times are
  // compared in whole seconds.
  const int64_t b = comment(1, "2024-05-01T10:02:00.600Z");
  const int64_t c = comment(2, "2024-05-01T10:03:00Z");

  // Set before the PATCH, because the edit takes its updated_at from the forge's clock.
  now_ = "2024-05-01T10:09:00Z";
  const net::HttpResponse edited =
      call("PATCH", "o/r/issues/comments/" + std::to_string(a), "tok-ann", R"({"body":"new"})");
  ASSERT_EQ(edited.status, 200);
  const JsonMap e = parseJson(edited.body);
  EXPECT_EQ(e["body"], "new");
  EXPECT_EQ(e["created_at"], "2024-05-01T10:01:00Z");
  EXPECT_EQ(e["updated_at"], "2024-05-01T10:09:00Z");
  EXPECT_EQ(parseJson(call("GET", "o/r/issues/comments/" + std::to_string(a)).body), e);

  struct Window {
    std::string query;
    std::vector<int64_t> repo;   // the repository's listing
    std::vector<int64_t> issue;  // issue 1's listing
  };
  // Update times are now a 10:09:00, b 10:02:00.6 and c 10:03:00. since=10:03:00 therefore drops
  // only b, and a stays ahead of c because order still follows creation. 12:09 at +02:00 is
  // 10:09Z, which only a reaches; its plus sign is sent as %2B since a bare + in a query can be
  // read as a space. Issue 1 holds a and b, so c is missing from the second list.
  const Window windows[] = {
      // Whole seconds, both ends included; the edit moved a past the rest.
      {"since=2024-05-01T10:02:00Z", {a, b, c}, {a, b}},
      {"since=2024-05-01T10:03:00Z", {a, c}, {a}},
      {"since=2024-05-01T12:09:00%2B02:00", {a}, {a}},
      {"before=2024-05-01T10:02:00Z", {b}, {b}},
      {"since=2024-05-01T10:02:00Z&before=2024-05-01T10:03:00Z", {b, c}, {b}},
      {"since=2024-05-01T10:10:00Z", {}, {}},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(w.query);
    const net::HttpResponse repo = call("GET", "o/r/issues/comments?" + w.query);
    EXPECT_EQ(ids(repo), w.repo);
    EXPECT_EQ(repo.header("X-Total-Count"), std::to_string(w.repo.size()));
    EXPECT_EQ(ids(call("GET", "o/r/issues/1/comments?" + w.query)), w.issue);
  }

  // In-process edits move the time the same way.
  now_ = "2024-05-01T10:20:00Z";
  EXPECT_TRUE(forge_.editComment("o/r", c, "edited"));
  EXPECT_FALSE(forge_.editComment("o/other", c, "edited"));
  EXPECT_EQ(ids(call("GET", "o/r/issues/comments?since=2024-05-01T10:20:00Z")),
            (std::vector<int64_t>{c}));
}

// Requests off the forge's contract on purpose: the refusals, and that they change nothing.
TEST_F(ForgeCommentsStandinTest, RefusedRequestsChangeNothing) {
  const int64_t b = comment(1, "2024-05-01T10:02:00.600Z");
  EXPECT_EQ(call("GET", "o/r/issues/comments?since=yesterday").status, 422);
  EXPECT_EQ(call("GET", "o/r/issues/1/comments?before=10:00").status, 422);
  const std::string path = "o/r/issues/comments/" + std::to_string(b);
  // bob is a known user but not the author, hence 403 and not 401.
  EXPECT_EQ(call("PATCH", path, "tok-bob", R"({"body":"mine now"})").status, 403);
  // An object without a body field is refused, and updated_at cannot be set by the client.
  EXPECT_EQ(call("PATCH", path, "tok-ann", R"({"updated_at":"2024-05-01T10:30:00Z"})").status, 422);
  EXPECT_EQ(call("PATCH", path, "tok-ann", "[]").status, 422);
  EXPECT_EQ(call("PATCH", "o/r/issues/comments/999", "tok-ann", R"({"body":"x"})").status, 404);
  // Unlike 999 above, this id exists, but under o/r.
  EXPECT_EQ(
      call("PATCH", "o/other/issues/comments/" + std::to_string(b), "tok-ann", R"({"body":"x"})")
          .status,
      404);
  // The fixture's clock stands at 12:00:00Z, so an edit that slipped through would show in
  // updated_at.
  const JsonMap unchanged = parseJson(call("GET", path).body);
  EXPECT_EQ(unchanged["body"], "c");
  EXPECT_EQ(unchanged["updated_at"], "2024-05-01T10:02:00.600Z");
}

}  // namespace
}  // namespace vorna::standins
