#include "forge/forgejo_client.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/fake_http_server.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::FakeHttpServer;

TEST(ForgejoClientTest, GivenSlashesAroundItJoinsBaseAndPathWithOneSlashAndSendsNoContentType) {
  FakeHttpServer server;
  server.on("GET", "/api/v1/repos/o/n/issues/1", FakeHttpServer::json(200, R"({"number":1})"));
  EXPECT_EQ(forgejoGet(server.url() + "//", "/repos/o/n/issues/1", "tok"), R"({"number":1})");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/v1/repos/o/n/issues/1");
  EXPECT_EQ(requests[0].header("Authorization"), "token tok");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
}

TEST(ForgejoClientTest, GivenABodyItSendsItAsJsonAndPassesTheStatusOn) {
  struct Case {
    const char* method;
    std::string body;
  };
  const Case cases[] = {
      {"POST", R"({"Do":"squash"})"}, {"PATCH", R"({"state":"closed"})"}, {"POST", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    FakeHttpServer server;
    server.on(c.method, "/api/v1/x", FakeHttpServer::json(201, "{}"));
    const ForgejoReply reply = std::string(c.method) == "POST"
                                   ? forgejoPost(server.url(), "x", "tok", c.body)
                                   : forgejoPatch(server.url(), "x", "tok", c.body);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "{}");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("Authorization"), "token tok");
  }
}

TEST(ForgejoClientTest, ItSucceedsBelow300AndOtherwiseReportsStatusAndTrimmedReply) {
  FakeHttpServer server;
  server.on("DELETE", "/api/v1/gone", FakeHttpServer::reply(204));
  server.on("GET", "/api/v1/missing",
            FakeHttpServer::json(404, "\n  {\"message\":\"The target couldn't be found.\"}\n"));
  server.on("GET", "/api/v1/moved", FakeHttpServer::reply(304));
  const ForgejoClient client(server.url(), "tok");

  const ForgejoReply reply = client.doRequest("DELETE", "gone");
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(errorOf([&] { client.doRequest("GET", "missing"); }),
            R"(Forgejo returned HTTP 404: {"message":"The target couldn't be found."})");
  EXPECT_EQ(errorOf([&] { client.doRequest("GET", "moved"); }), "Forgejo returned HTTP 304: ");
}

TEST(ForgejoClientTest, GivenNoServerItPassesTheTransportErrorOnUnchanged) {
  std::string url;
  {
    FakeHttpServer gone;
    url = gone.url();
  }
  const std::string message = errorOf([&] { forgejoGet(url, "repos/o/n/pulls/1", "tok"); });
  EXPECT_EQ(message.rfind("Get \"" + url + "/api/v1/repos/o/n/pulls/1\": ", 0), 0u) << message;
}

TEST(NewPostRequestTest, ItPreparesAJsonPostToTheFullURL) {
  const net::HttpRequest request =
      newPostRequest("https://forge.example.org/api/v1/repos/migrate", "tok", R"({"a":1})");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://forge.example.org/api/v1/repos/migrate");
  EXPECT_EQ(request.body, R"({"a":1})");
  EXPECT_EQ(net::headerValue(request.headers, "Authorization"), "token tok");
  EXPECT_EQ(net::headerValue(request.headers, "Content-Type"), "application/json");
  EXPECT_EQ(net::headerValue(request.headers, "Accept"), "application/json");
}

TEST(NewPostRequestTest, GivenAMalformedURLItFails) {
  EXPECT_EQ(errorOf([] { newPostRequest("https://forge/\x01", "t", "{}"); }),
            R"(parse "https://forge/\x01": invalid control character in URL)");
  EXPECT_EQ(errorOf([] { newPostRequest("https://forge/%zz", "t", "{}"); }),
            R"(parse "https://forge/%zz": invalid URL escape "%zz")");
}

TEST(PostIssueCommentTest, ItPostsTheCommentThroughTheCallersClientWithoutAcceptHeader) {
  FakeHttpServer server;
  server.on("POST", "/api/v1/repos/owner/name/issues/42/comments",
            FakeHttpServer::json(201, R"({"id":7})"));
  net::HttpClient client(std::chrono::seconds(10));
  const net::HttpResponse response =
      postIssueComment(client, server.url(), "slot-token", "owner/name", 42, "Picked up <b>");
  EXPECT_EQ(response.status, 201);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"body":"Picked up \u003cb\u003e"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "token slot-token");
  EXPECT_NE(requests[0].header("Accept"), "application/json");
}

TEST(PostIssueCommentTest, GivenARefusalItReportsStatusAndTrimmedReply) {
  FakeHttpServer server;
  server.on("POST", "/api/v1/repos/o/n/issues/1/comments",
            FakeHttpServer::json(403, "{\"message\":\"forbidden\"}\n"));
  net::HttpClient client(std::chrono::seconds(10));
  EXPECT_EQ(errorOf([&] { postIssueComment(client, server.url(), "t", "o/n", 1, "x"); }),
            R"(Forgejo returned HTTP 403: {"message":"forbidden"})");
}

}  // namespace
}  // namespace vorna::forge
