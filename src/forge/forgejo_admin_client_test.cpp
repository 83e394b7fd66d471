/*
 * Drives the admin client against FakeHttp, so no server is needed. A test registers replies by
 * method and URL, calls the operations, and then compares the recorded requests or the text of the
 * thrown error. A registered URL also answers longer ones that begin with it, which is why
 * "repos/" is enough for a whole collaborator path. The fixture holds one fake and one client for
 * all steps of a test, so loops over cases have to clear the requests or take back the reply
 * between rounds.
 */
#include "forge/forgejo_admin_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::FakeHttp;

constexpr const char* kApi = "https://forge.test/api/v1/";

std::string api(const std::string& path) { return kApi + path; }

class ForgejoAdminClientTest : public ::testing::Test {
 protected:
  // Must stay declared before admin_: members are initialized in this order, and the client is
  // built on the fake.
  FakeHttp http_;
  // The two trailing slashes are deliberate input: the expected URLs have a single one before
  // "api", so they also prove the trimming in the constructor.
  ForgejoAdminClient admin_{http_, "https://forge.test//", "admin-tok"};

  // The recorded requests as "METHOD url", in the order sent, so that one comparison covers
  // number, order and target.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.method + " " + r.url);
    return out;
  }
};

// However many accounts the forge holds, the lookup is one request for the account itself.
TEST_F(ForgejoAdminClientTest, UserExistsAsksForTheAccountByNameOnce) {
  const std::string url = api("users/claude-kmr-1");
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool exists;
  };
  // The second case answers with a login spelled differently from the one asked for. It still
  // counts as found, because userExists requires a login that is not empty but does not compare it
  // with the name.
  const Case cases[] = {
      {"found", 200, R"({"id":51,"login":"claude-kmr-1"})", true},
      {"found in another letter case", 200, R"({"id":51,"login":"Claude-Kmr-1"})", true},
      {"absent", 404, R"({"message":"user redirect does not exist"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the requests of earlier cases would stay in the list, and the comparison with
    // exactly one URL would fail from the second case on.
    http_.clearRequests();
    http_.reply("GET", url, c.status, c.body);
    EXPECT_EQ(admin_.userExists("claude-kmr-1"), c.exists);
    EXPECT_EQ(urls(), std::vector<std::string>{"GET " + url});
  }
}

TEST_F(ForgejoAdminClientTest, EveryRequestCarriesTheAdminTokenAndJsonHeadersButTokenCreation) {
  // The lookup is answered with 404, which userExists turns into false without parsing the body,
  // so "{}" will do. The other four replies carry the one status that their operation accepts.
  http_.reply("GET", api("users/bot"), 404, "{}");
  http_.reply("POST", api("admin/users"), 201, "{}");
  http_.reply("PATCH", api("admin/users/"), 200, "{}");
  http_.reply("POST", api("users/"), 201, R"({"sha1":"new-token"})");
  http_.reply("PUT", api("repos/"), 204, "");

  EXPECT_FALSE(admin_.userExists("bot"));
  admin_.createUser("bot", "bot@example.org", "pw1");
  admin_.setPassword("bot", "pw2");
  EXPECT_EQ(admin_.generateToken("claude-kmr-1", "pw", "vorna-slot-7"), "new-token");
  admin_.addCollaborator("own", "repo", "bot");

  // hasBody tells a request without a body from one with an empty body; the lookup must send none
  // at all.
  struct Want {
    std::string method, url, authorization, body;
    bool hasBody;
  };
  // Listed in the order of the calls above, since requests and expectations are paired by index.
  // The bodies are compared as text, so the order of the JSON fields counts too.
  const Want want[] = {
      {"GET", api("users/bot"), "token admin-tok", "", false},
      {"POST", api("admin/users"), "token admin-tok",
       R"({"email":"bot@example.org","login_name":"bot","must_change_password":false,)"
       R"("password":"pw1","send_notify":false,"source_id":0,"username":"bot"})",
       true},
      {"PATCH", api("admin/users/bot"), "token admin-tok",
       R"({"login_name":"bot","password":"pw2","source_id":0})", true},
      // "claude-kmr-1:pw" in base64.
      {"POST", api("users/claude-kmr-1/tokens"), "Basic Y2xhdWRlLWttci0xOnB3",
       R"({"name":"vorna-slot-7","scopes":["write:repository","write:issue","write:package",)"
       R"("read:user"]})",
       true},
      {"PUT", api("repos/own/repo/collaborators/bot"), "token admin-tok",
       R"({"permission":"write"})", true},
  };
  const auto requests = http_.requests();
  // An assertion rather than an expectation, because the loop below indexes want by the number of
  // requests.
  ASSERT_EQ(requests.size(), std::size(want));
  for (size_t i = 0; i < requests.size(); ++i) {
    const net::HttpRequest& r = requests[i];
    SCOPED_TRACE(r.url);
    EXPECT_EQ(r.method, want[i].method);
    EXPECT_EQ(r.url, want[i].url);
    EXPECT_EQ(net::headerValue(r.headers, "Authorization"), want[i].authorization);
    EXPECT_EQ(net::headerValue(r.headers, "Accept"), "application/json");
    EXPECT_EQ(net::headerValue(r.headers, "Content-Type"), "application/json");
    ASSERT_EQ(r.body.has_value(), want[i].hasBody);
    if (r.body) {
      EXPECT_EQ(*r.body, want[i].body);
    }
    // A lookup by name yields one value and could hide a second header. Counting shows that Basic
    // authentication replaced the token header of newRequest instead of being added beside it.
    size_t authorizations = 0;
    for (const auto& h : r.headers)
      authorizations += net::headerNameEquals(h.name, "Authorization");
    EXPECT_EQ(authorizations, 1u);
  }
}

// A name that carries URL syntax addresses exactly that account or repository.
TEST_F(ForgejoAdminClientTest, NamesGoIntoPathsAndTheSearchAsOneEscapedPiece) {
  // Left as they are, "?" would start a query, "#" a fragment and "/" a new path segment. They
  // become %3F, %23 and %2F and the blank %20, while "&" has no special meaning inside a path
  // segment and stays.
  const std::string user = "a&b#c?d/e f";
  http_.reply("GET", api("users/"), 404, "{}");
  http_.reply("PATCH", api("admin/users/"), 200, "{}");
  http_.reply("POST", api("users/"), 201, R"({"sha1":"t"})");
  http_.reply("PUT", api("repos/"), 204, "");
  // The results do not matter here; the replies only have to keep the four calls from throwing, so
  // that all of them are recorded.
  admin_.userExists(user);
  admin_.setPassword(user, "pw");
  admin_.generateToken(user, "pw", "n");
  admin_.addCollaborator("o?x", "r#1/y", user);
  EXPECT_EQ(urls(), (std::vector<std::string>{
                        "GET " + api("users/a&b%23c%3Fd%2Fe%20f"),
                        "PATCH " + api("admin/users/a&b%23c%3Fd%2Fe%20f"),
                        "POST " + api("users/a&b%23c%3Fd%2Fe%20f/tokens"),
                        "PUT " + api("repos/o%3Fx/r%231%2Fy/collaborators/a&b%23c%3Fd%2Fe%20f"),
                    }));
}

// A success status of one operation is a failure for another: 200 suits setPassword but not
// createUser, and 204 suits addCollaborator but not setPassword. Each case pairs such a reply, or
// an unusable body, with the error expected from it.
TEST_F(ForgejoAdminClientTest, EachOperationAcceptsOnlyItsOwnStatusesAndNamesTheFailure) {
  struct Case {
    const char* name;
    const char* method;
    std::string url;
    int status;
    std::string body;
    std::function<void()> call;
    std::string message;
  };
  // Some inputs check the wording as well: " {} \n" is quoted as "{}" because replies are trimmed,
  // the password echoed by the 422 reply appears as "********", and the line break in "u\n" is
  // written out as an escape. The repository "r/x" is escaped in the path but appears unchanged in
  // the message.
  const Case cases[] = {
      {"lookup 201", "GET", api("users/u"), 201, "{}", [&] { admin_.userExists("u"); },
       "GET users/u returned HTTP 201"},
      {"lookup 403", "GET", api("users/u"), 403, R"({"message":"reqSiteAdmin"})",
       [&] { admin_.userExists("u"); }, "GET users/u returned HTTP 403"},
      {"lookup array", "GET", api("users/u"), 200, R"([{"login":"u"}])",
       [&] { admin_.userExists("u"); }, "parse user: expected a JSON object of a user"},
      {"lookup without login", "GET", api("users/u"), 200, R"({"id":3})",
       [&] { admin_.userExists("u"); }, "parse user: the user has no login"},
      {"lookup login of another type", "GET", api("users/u"), 200, R"({"login":7})",
       [&] { admin_.userExists("u"); }, "parse user: "},
      {"create 200", "POST", api("admin/users"), 200, " {} \n",
       [&] { admin_.createUser("u", "u@x", "pw"); }, "create user \"u\": HTTP 200: {}"},
      {"create 422 echoing the password", "POST", api("admin/users"), 422,
       R"({"message":"weak: Secr3tPassw0rd"})",
       [&] { admin_.createUser("u", "u@x", "Secr3tPassw0rd"); },
       R"(create user "u": HTTP 422: {"message":"weak: ********"})"},
      {"password 204", "PATCH", api("admin/users/"), 204, "",
       [&] { admin_.setPassword("u\n", "pw"); }, "set password for \"u\\n\": HTTP 204: "},
      {"token 200", "POST", api("users/"), 200, R"({"sha1":"t"})",
       [&] { admin_.generateToken("u", "pw", "n"); },
       R"(generate token for "u": HTTP 200: {"sha1":"t"})"},
      {"token 401", "POST", api("users/"), 401, "  Unauthorized\n",
       [&] { admin_.generateToken("u", "pw", "n"); },
       "generate token for \"u\": HTTP 401: Unauthorized"},
      {"token not JSON", "POST", api("users/"), 201, "<html>",
       [&] { admin_.generateToken("u", "pw", "n"); }, "parse token response: "},
      {"token empty", "POST", api("users/"), 201, R"({"sha1":"","name":"n"})",
       [&] { admin_.generateToken("u", "pw", "n"); },
       "generate token for \"u\": response missing sha1 field"},
      {"collaborator 200", "PUT", api("repos/"), 200, "{}",
       [&] { admin_.addCollaborator("o", "r/x", "u"); },
       "add collaborator \"u\" to o/r/x: HTTP 200: {}"},
      {"collaborator 404", "PUT", api("repos/"), 404, R"({"message":"not found"})",
       [&] { admin_.addCollaborator("o", "r", "u"); },
       R"(add collaborator "u" to o/r: HTTP 404: {"message":"not found"})"},
      {"collaborator 422", "PUT", api("repos/"), 422, R"({"message":"user does not exist"})",
       [&] { admin_.addCollaborator("o", "r", "ghost"); },
       R"(add collaborator "ghost" to o/r: no such user (HTTP 422: {"message":"user does not exist"}))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.reply(c.method, c.url, c.status, c.body);
    const std::string message = errorOf(c.call);
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // An expectation ending in ": " is matched as a prefix only, which leaves the JSON parser's
    // own wording open. The "password 204" case ends that way too, since its reply is empty.
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(message, c.message);
    }
    // Takes the reply back, so that the next case, often with the same URL, is answered by its own
    // reply alone.
    http_.off(c.url);
  }
}

TEST_F(ForgejoAdminClientTest, TransportFailuresComeBackUnchanged) {
  // Refuses everything below the API root. The expected text has no "parse user" or other prefix,
  // so the lookup adds nothing to a transport error.
  http_.refuse(kApi);
  EXPECT_EQ(errorOf([&] { admin_.userExists("u"); }),
            "Get \"" + api("users/u") + "\": Couldn't connect to server");
}

// The input is 1767225600 s and 999 ms. The cast to seconds cuts the fraction off; rounding would
// give a name ending in 601.
TEST(BotTokenNameTest, CountsWholeSecondsSince1970) {
  EXPECT_EQ(
      botTokenName(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600999))),
      "vorna-slot-1767225600");
}

}  // namespace
}  // namespace vorna::forge
