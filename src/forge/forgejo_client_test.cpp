/*
 * Checks how the client joins URLs, sets headers, judges statuses and reports errors, and how
 * postIssueComment uses it. Each test, and each round of a loop, has its own FakeHttp, so the
 * recorded requests start empty and need no clearing. Replies are registered first, then the
 * client is called, then the requests or the error text are compared.
 */
#include "forge/forgejo_client.h"

#include <gtest/gtest.h>

#include "forge/command_support.h"
#include "forge/issue_api.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::FakeHttp;
using testing::headerLines;

const std::string kForge = "https://forge.test";

// Both sides bring surplus slashes: forgeBaseUrl drops the two after the host and adds the scheme,
// and apiUrl drops the one in front of the path.
TEST(ForgejoClientTest, GivenSlashesAroundItJoinsBaseAndPathWithOneSlashAndSendsNoContentType) {
  FakeHttp http;
  http.reply("GET", kForge + "/api/v1/repos/o/n/issues/1", 200, R"({"number":1})");
  const ForgejoClient client(http, forgeBaseUrl("forge.test//"), "tok");
  EXPECT_EQ(forgejoGet(client, "/repos/o/n/issues/1"), R"({"number":1})");

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, kForge + "/api/v1/repos/o/n/issues/1");
  EXPECT_EQ(net::headerValue(requests[0].headers, "Authorization"), "token tok");
  EXPECT_EQ(net::headerValue(requests[0].headers, "Accept"), "application/json");
  // An empty string here means that the header is absent, as expected for a request without a
  // body.
  EXPECT_EQ(net::headerValue(requests[0].headers, "Content-Type"), "");
}

TEST(ForgejoClientTest, GivenABodyItSendsItAsJsonAndPassesTheStatusOn) {
  struct Case {
    const char* method;
    std::string body;
  };
  // The last case sends an empty body. It still counts as a body, so the JSON Content-Type is
  // expected for it too.
  const Case cases[] = {
      {"POST", R"({"Do":"squash"})"}, {"PATCH", R"({"state":"closed"})"}, {"POST", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    FakeHttp http;
    http.reply(c.method, kForge + "/api/v1/x", 201, "{}");
    const ForgejoClient client(http, kForge, "tok");
    // The method is wrapped in a string because comparing two const char pointers would compare
    // addresses, not text.
    const ForgejoReply reply = std::string(c.method) == "POST" ? forgejoPost(client, "x", c.body)
                                                               : forgejoPatch(client, "x", c.body);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{}");
    const auto requests = http.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    // The recorded body is an optional: one without a value is unequal even to "", so the empty
    // case proves that a body was set.
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(net::headerValue(requests[0].headers, "Content-Type"), "application/json");
    EXPECT_EQ(net::headerValue(requests[0].headers, "Accept"), "application/json");
    EXPECT_EQ(net::headerValue(requests[0].headers, "Authorization"), "token tok");
  }
}

TEST(ForgejoClientTest, ItSucceedsBelow300AndOtherwiseReportsStatusAndTrimmedReply) {
  FakeHttp http;
  // The statuses lie on both sides of the limit of 300. 304 fails like 404, although HTTP does not
  // class it as an error, and its empty reply leaves the message ending in ": ".
  http.reply("DELETE", kForge + "/api/v1/gone", 204, "");
  http.reply("GET", kForge + "/api/v1/missing", 404,
             "\n  {\"message\":\"The target couldn't be found.\"}\n");
  http.reply("GET", kForge + "/api/v1/moved", 304, "");
  const ForgejoClient client(http, kForge, "tok");

  const ForgejoReply reply = client.doRequest("DELETE", "gone");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(errorOf([&] { client.doRequest("GET", "missing"); }),
            R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found."})");
  EXPECT_EQ(errorOf([&] { client.doRequest("GET", "moved"); }), "Forgejo returned HTTP 304: ");
}

TEST(ForgejoClientTest, GivenNoServerItPassesTheTransportErrorOnUnchanged) {
  FakeHttp http;
  http.refuse(kForge);
  const ForgejoClient client(http, kForge, "tok");
  EXPECT_EQ(errorOf([&] { forgejoGet(client, "repos/o/n/pulls/1"); }),
            "Get \"" + kForge + "/api/v1/repos/o/n/pulls/1\": Couldn't connect to server");
}

TEST(ForgejoClientTest, WithAnotherTokenItKeepsTheForgeAndClient) {
  FakeHttp http;
  // Registered for the bare host, this reply also serves the longer URL of the request, which is
  // checked separately below.
  http.reply("GET", kForge, 200, "{}");
  // The first client is a temporary that is gone after this statement. The new one keeps working
  // because it has its own copies of base URL and token and points to http, which outlives it.
  const ForgejoClient client = ForgejoClient(http, kForge, "first").withToken("second");
  client.doRequest("GET", "user");
  ASSERT_EQ(http.requests().size(), 1u);
  EXPECT_EQ(http.requests()[0].url, kForge + "/api/v1/user");
  EXPECT_EQ(net::headerValue(http.requests()[0].headers, "Authorization"), "token second");
}

TEST(NewPostRequestTest, ItPreparesAJsonPostToTheApiPath) {
  FakeHttp http;
  const ForgejoClient client(http, "https://forge.example.org", "tok");
  const net::HttpRequest request = client.newPostRequest("repos/migrate", R"({"a":1})");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://forge.example.org/api/v1/repos/migrate");
  EXPECT_EQ(request.body, R"({"a":1})");
  // The order is part of the check: newPostRequest puts Content-Type before Accept, whereas
  // newRequest appends it last.
  EXPECT_EQ(headerLines(request),
            "Authorization: token tok\nContent-Type: application/json\nAccept: application/json\n");
  // Preparing a request must not send it; that is left to the caller.
  EXPECT_TRUE(http.requests().empty());
}

TEST(NewPostRequestTest, GivenAMalformedURLItFails) {
  FakeHttp http;
  // The control byte sits in the base URL and the broken escape of the second check in the path,
  // so both parts are covered. The quoted message shows the byte as \x01 instead of passing it on
  // raw.
  EXPECT_EQ(
      errorOf([&] { ForgejoClient(http, "https://forge/\x01", "t").newPostRequest("x", "{}"); }),
      R"(parse "https://forge/\x01/api/v1/x": invalid control character in URL)");
  EXPECT_EQ(errorOf([&] { ForgejoClient(http, "https://forge", "t").newPostRequest("%zz", "{}"); }),
            R"(parse "https://forge/api/v1/%zz": invalid URL escape "%zz")");
}

TEST(PostIssueCommentTest, ItPostsTheCommentThroughTheCallersClientWithoutAcceptHeader) {
  FakeHttp http;
  http.reply("POST", kForge + "/api/v1/repos/owner/name/issues/42/comments", 201, R"({"id":7})");
  const ForgejoClient client(http, kForge, "slot-token");
  const net::HttpResponse response = postIssueComment(client, "owner/name", 42, "Picked up <b>");
  EXPECT_EQ(response.status, 201);

  const auto requests = http.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"body":"Picked up \u003cb\u003e"})");
  // Neither newRequest nor newPostRequest yields this list: Content-Type comes first and Accept is
  // missing.
  EXPECT_EQ(headerLines(requests[0]),
            "Content-Type: application/json\nAuthorization: token slot-token\n");
}

TEST(PostIssueCommentTest, GivenARefusalItReportsStatusAndTrimmedReply) {
  FakeHttp http;
  http.reply("POST", kForge + "/api/v1/repos/o/n/issues/1/comments", 403,
             "{\"message\":\"forbidden\"}\n");
  const ForgejoClient client(http, kForge, "t");
  // The refusal reads just as it does from doRequest, with the final line break of the reply
  // trimmed.
  EXPECT_EQ(errorOf([&] { postIssueComment(client, "o/n", 1, "x"); }),
            R"(Forgejo returned HTTP 403: {"message":"forbidden"})");
}

}  // namespace
}  // namespace vorna::forge
