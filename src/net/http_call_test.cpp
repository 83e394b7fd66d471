/*
 * Tests the sending of requests and the errors built from replies, against a fake HTTP peer with
 * scripted answers. errorOf runs a call and gives its error message, or "(no error)" when nothing
 * was thrown, so success and failure fit in one table. The masking is tested first on its own and
 * then through sendChecked, to show that the two are joined.
 */
#include "net/http_call.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::net {
namespace {

using testing::errorOf;

TEST(SendCheckedTest, AStatusAtOrAboveTheLimitIsAnErrorNamingWhoAnswered) {
  struct Case {
    StatusRule rule;
    int status;
    std::string error;
  };
  // The default limit is 300, so 299 passes and 300 fails; with a limit of 400 the line lies
  // between 399 and 404. Trimming takes the outer blanks only: the two blanks inside "a  b" stay,
  // and kAsIs keeps the line break too.
  const Case cases[] = {
      {{.who = "Forgejo"}, 299, "(no error)"},
      {{.who = "Forgejo"}, 300, "Forgejo returned HTTP 300: a  b"},
      {{.who = "relay", .text = ReplyText::kAsIs}, 502, "relay returned HTTP 502:  a  b\n"},
      {{.who = "", .limit = 400}, 399, "(no error)"},
      {{.who = "", .limit = 400}, 404, "HTTP 404: a  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::FakeHttp http;
    http.reply("PUT", "http://peer.test/x", c.status, " a  b\n");
    const HttpRequest request = jsonRequest("PUT", "http://peer.test/x", "{}");
    EXPECT_EQ(errorOf([&] { sendChecked(http, request, c.rule); }), c.error);
  }
}

// An error page of 200 KB was once quoted whole (and printed twice by the frame).
TEST(SendCheckedTest, ALongReplyIsQuotedOnlyInPartAndSaysWhereItWasCut) {
  testing::FakeHttp http;
  // The two-byte character fills bytes 4096 and 4097, across the limit of 4096. The cut therefore
  // steps back to 4095, and the total is 4095 + 2 + 200000 = 204097.
  const std::string page = std::string(4095, 'x') + "\xc3\xa9" + std::string(200000, 'y');
  http.reply("GET", "http://peer.test/x", 500, page);
  const std::string error = errorOf(
      [&] { sendChecked(http, jsonRequest("GET", "http://peer.test/x", {}), {.who = "Forgejo"}); });
  EXPECT_EQ(error, "Forgejo returned HTTP 500: " + std::string(4095, 'x') +
                       " [... cut: 4095 of 204097 bytes shown]");
  // A text of exactly the limit is returned whole, with no note.
  EXPECT_EQ(replyExcerpt(std::string(4096, 'z')), std::string(4096, 'z'));
}

TEST(MaskCredentialsTest, NoCredentialTheRequestCarriedSurvivesInTheQuotedReply) {
  // "bot-1:pw:with colon" in Basic: the password is everything after the first colon.
  const std::string basic = "Ym90LTE6cHc6d2l0aCBjb2xvbg==";
  struct Case {
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::string reply;
    std::string want;
  };
  // In the first case the decoded pair must go before the password inside it, or "bot-1:" would be
  // left in front of the mask. "abc" survives since only the whole "abc123" is a secret, two
  // adjacent tokens give two masks, and the key "k" is too short to be masked, which keeps "bad
  // key" readable.
  const Case cases[] = {
      {{{"Authorization", "Basic " + basic}},
       std::nullopt,
       "got Basic " + basic + " = bot-1:pw:with colon; pw:with colon again",
       "got Basic ******** = ********; ******** again"},
      {{{"Authorization", "token abc123"}, {"X-Typesense-Api-Key", "tk-9"}},
       std::nullopt,
       "{\"h\":\"token abc123\",\"k\":\"tk-9\",\"n\":\"abc\"}",
       "{\"h\":\"token ********\",\"k\":\"********\",\"n\":\"abc\"}"},
      {{{"authorization", "Bearer mct_x"}}, std::nullopt, "mct_xmct_x.", "****************."},
      {{{"Content-Type", "application/json"}},
       R"({"login_name":"bot","password":"s3cret","access_token":"at-77","n":"json"})",
       "user bot: s3cret rejected (at-77), application/json",
       "user bot: ******** rejected (********), application/json"},
      {{}, "not json s3cret", "s3cret", "s3cret"},
      {{{"X-Sourcebot-Api-Key", "k"}}, std::nullopt, "bad key", "bad key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const HttpRequest request{"POST", "http://peer.test/x", c.headers, c.body};
    EXPECT_EQ(maskCredentials(c.reply, request), c.want);
  }
}

// The same masking seen from the caller's side: the word "token" in the reply stays, its value
// goes, and the final line break is trimmed.
TEST(SendCheckedTest, TheQuotedReplyHoldsNoCredentialOfTheRequest) {
  testing::FakeHttp http;
  http.reply("GET", "http://peer.test/x", 401, "bad token t0k3n\n");
  const HttpRequest request{"GET", "http://peer.test/x", {{"Authorization", "token t0k3n"}}, {}};
  EXPECT_EQ(errorOf([&] { sendChecked(http, request, {.who = "Forgejo"}); }),
            "Forgejo returned HTTP 401: bad token ********");
}

TEST(JsonRequestTest, TheContentTypeComesFirstAndOnlyWithABody) {
  // An empty body is still a body, so the content type is sent and stands before the caller's
  // header.
  const HttpRequest withBody =
      jsonRequest("POST", "http://peer.test/", "", {{"Authorization", "token t"}});
  EXPECT_EQ(withBody.body, "");
  EXPECT_EQ(testing::headerLines(withBody),
            "Content-Type: application/json\nAuthorization: token t\n");
  // std::nullopt means no body at all: only the caller's header remains, and the body stays unset
  // instead of turning into an empty string.
  const HttpRequest without =
      jsonRequest("GET", "http://peer.test/", std::nullopt, {{"Accept", "application/json"}});
  EXPECT_EQ(without.body, std::nullopt);
  EXPECT_EQ(testing::headerLines(without), "Accept: application/json\n");
}

}  // namespace
}  // namespace vorna::net
