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
  const std::string page = std::string(4095, 'x') + "\xc3\xa9" + std::string(200000, 'y');
  http.reply("GET", "http://peer.test/x", 500, page);
  const std::string error = errorOf(
      [&] { sendChecked(http, jsonRequest("GET", "http://peer.test/x", {}), {.who = "Forgejo"}); });
  EXPECT_EQ(error, "Forgejo returned HTTP 500: " + std::string(4095, 'x') +
                       " [... cut: 4095 of 204097 bytes shown]");
  EXPECT_EQ(replyExcerpt(std::string(4096, 'z')), std::string(4096, 'z'));
}

TEST(JsonRequestTest, TheContentTypeComesFirstAndOnlyWithABody) {
  const HttpRequest withBody =
      jsonRequest("POST", "http://peer.test/", "", {{"Authorization", "token t"}});
  EXPECT_EQ(withBody.body, "");
  EXPECT_EQ(testing::headerLines(withBody),
            "Content-Type: application/json\nAuthorization: token t\n");
  const HttpRequest without =
      jsonRequest("GET", "http://peer.test/", std::nullopt, {{"Accept", "application/json"}});
  EXPECT_EQ(without.body, std::nullopt);
  EXPECT_EQ(testing::headerLines(without), "Accept: application/json\n");
}

}  // namespace
}  // namespace vorna::net
