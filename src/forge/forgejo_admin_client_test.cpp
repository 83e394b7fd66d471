/*
 * Drives the admin client against a fake HTTP layer that answers by method and URL prefix and
 * records each request. The tests look at both sides: which requests went out, with their URLs,
 * headers and bodies, and what the caller gets back as a result or error text. They cover paging
 * of the user search, authentication, escaping of names, accepted statuses and transport failures.
 * The token name is tested on its own, without the fake.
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

// Written without doubled slashes although the fixture passes a base URL ending in two, so each
// URL comparison also checks that they were removed.
constexpr const char* kApi = "https://forge.test/api/v1/";

std::string api(const std::string& path) { return kApi + path; }

// A JSON array of users with these logins.
std::string users(const std::vector<std::string>& logins) {
  // The id is the same for each user because the client reads nothing but the login.
  JsonRecord list = JsonRecord::array();
  for (const std::string& login : logins) list.push_back({{"id", 1}, {"login", login}});
  return toJson(list);
}

// The numbers are appended to the prefix: "claude-kmr-1", 100 and 50 give "claude-kmr-1100" up to
// "claude-kmr-1149". Each contains the searched name without being equal to it.
std::vector<std::string> numbered(const std::string& prefix, int from, int count) {
  std::vector<std::string> logins;
  for (int i = from; i < from + count; ++i) logins.push_back(prefix + std::to_string(i));
  return logins;
}

class ForgejoAdminClientTest : public ::testing::Test {
 protected:
  // Has to be declared before admin_, which is constructed from it; members are initialised in the
  // order of their declaration.
  FakeHttp http_;
  ForgejoAdminClient admin_{http_, "https://forge.test//", "admin-tok"};

  // Gives the requests so far as "METHOD url" in the order sent, so one comparison checks their
  // number, order and addresses.
  std::vector<std::string> urls() const {
    std::vector<std::string> out;
    for (const auto& r : http_.requests()) out.push_back(r.method + " " + r.url);
    return out;
  }
};

TEST_F(ForgejoAdminClientTest, UserExistsWantsAnExactLoginAndReadsFurtherPagesOnlyWhileFull) {
  const std::string search = api("admin/users?limit=50&search=claude-kmr-1");
  struct Case {
    const char* name;
    std::vector<std::string> pages;  // answers to page 1, 2, ...
    bool exists;
  };
  // Each case lists exactly the pages that should be asked for. In "on a later page" two full
  // pages of 50 lead on to a third that holds the match. In the last case page 2 repeats page 1,
  // and the search must stop after two requests although both pages are full.
  const Case cases[] = {
      {"empty", {"[]"}, false},
      {"null", {"null"}, false},
      {"exact", {users({"claude-kmr-10", "claude-kmr-1"})}, true},
      {"substrings only", {users({"claude-kmr-10", "Claude-Kmr-1", "x-claude-kmr-1"})}, false},
      {"on a later page",
       {users(numbered("claude-kmr-1", 100, 50)), users(numbered("claude-kmr-1", 150, 50)),
        users({"claude-kmr-10", "claude-kmr-1"})},
       true},
      {"full pages then a short one",
       {users(numbered("claude-kmr-1", 100, 50)), users(numbered("claude-kmr-1", 150, 3))},
       false},
      {"a server that ignores the page",
       {users(numbered("claude-kmr-1", 100, 50)), users(numbered("claude-kmr-1", 100, 50))},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the cases of this loop, so the requests of the previous one must go
    // before urls() is compared.
    http_.clearRequests();
    http_.on("GET", search, [&](const net::HttpRequest& request) {
      size_t page = 1;
      if (const size_t at = request.url.find("&page="); at != std::string::npos) {
        // The 6 is the length of "&page=", so the number behind it is read. A URL without that
        // parameter counts as page 1.
        page = std::stoul(request.url.substr(at + 6));
      }
      // Uses at() so that asking for a page beyond the listed ones throws instead of reading past
      // the end.
      return net::HttpResponse{200, {}, c.pages.at(page - 1)};
    });
    EXPECT_EQ(admin_.userExists("claude-kmr-1"), c.exists);
    std::vector<std::string> want = {"GET " + search};
    for (size_t page = 2; page <= c.pages.size(); ++page) {
      want.push_back("GET " + search + "&page=" + std::to_string(page));
    }
    EXPECT_EQ(urls(), want);
  }
}

TEST_F(ForgejoAdminClientTest, EveryRequestCarriesTheAdminTokenAndJsonHeadersButTokenCreation) {
  // The registered URLs are beginnings of the real ones: "admin/users/" answers for
  // "admin/users/bot". The "?" in the first keeps the search apart from the other user calls.
  http_.reply("GET", api("admin/users?"), 200, "[]");
  http_.reply("POST", api("admin/users"), 201, "{}");
  http_.reply("PATCH", api("admin/users/"), 200, "{}");
  http_.reply("POST", api("users/"), 201, R"({"sha1":"new-token"})");
  http_.reply("PUT", api("repos/"), 204, "");

  EXPECT_FALSE(admin_.userExists("bot"));
  admin_.createUser("bot", "bot@example.org", "pw1");
  admin_.setPassword("bot", "pw2");
  EXPECT_EQ(admin_.generateToken("claude-kmr-1", "pw", "vorna-slot-7"), "new-token");
  admin_.addCollaborator("own", "repo", "bot");

  struct Want {
    std::string method, url, authorization, body;
    bool hasBody;
  };
  // In the order of the calls above, since the loop below compares request and expectation by
  // index. The token creation is the one entry with Basic instead of the admin token.
  const Want want[] = {
      {"GET", api("admin/users?limit=50&search=bot"), "token admin-tok", "", false},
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
  // Has to stop the test on a mismatch, because the loop indexes the expectations by the number of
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
    // Tells a missing body from an empty one: the GET must carry none at all.
    ASSERT_EQ(r.body.has_value(), want[i].hasBody);
    if (r.body) {
      EXPECT_EQ(*r.body, want[i].body);
    }
    // Looking up one value would not show a second header of the same name. The count proves that
    // Basic took the place of the admin token and was not added beside it.
    size_t authorizations = 0;
    for (const auto& h : r.headers)
      authorizations += net::headerNameEquals(h.name, "Authorization");
    EXPECT_EQ(authorizations, 1u);
  }
}

// A name that carries URL syntax addresses exactly that account or repository.
TEST_F(ForgejoAdminClientTest, NamesGoIntoPathsAndTheSearchAsOneEscapedPiece) {
  // Mixes characters with a meaning in URLs. The expected results differ by place: in the query
  // "&" becomes %26 and the blank "+", while in a path segment "&" stays as it is and the blank
  // becomes %20. The slash turns into %2F in both, so the name cannot split into two segments.
  const std::string user = "a&b#c?d/e f";
  http_.reply("GET", api("admin/users?"), 200, "[]");
  http_.reply("PATCH", api("admin/users/"), 200, "{}");
  http_.reply("POST", api("users/"), 201, R"({"sha1":"t"})");
  // The body here is not JSON, which does no harm: on an accepted status addCollaborator does not
  // read it.
  http_.reply("PUT", api("repos/"), 422, "already");
  admin_.userExists(user);
  admin_.setPassword(user, "pw");
  admin_.generateToken(user, "pw", "n");
  admin_.addCollaborator("o?x", "r#1/y", user);
  EXPECT_EQ(urls(), (std::vector<std::string>{
                        "GET " + api("admin/users?limit=50&search=a%26b%23c%3Fd%2Fe+f"),
                        "PATCH " + api("admin/users/a&b%23c%3Fd%2Fe%20f"),
                        "POST " + api("users/a&b%23c%3Fd%2Fe%20f/tokens"),
                        "PUT " + api("repos/o%3Fx/r%231%2Fy/collaborators/a&b%23c%3Fd%2Fe%20f"),
                    }));
}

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
  // Several cases use a success status that belongs to another operation, such as 201 for the
  // search or 200 for creating a user, and expect it to fail. Reply texts are trimmed, so " {} \n"
  // ends up as "{}". The line break in "u\n" must appear escaped in the message, and the echoed
  // password must appear as eight stars.
  const Case cases[] = {
      {"search 201", "GET", api("admin/users?"), 201, "[]", [&] { admin_.userExists("u"); },
       "GET admin/users returned HTTP 201"},
      {"search 403", "GET", api("admin/users?"), 403, R"({"message":"reqSiteAdmin"})",
       [&] { admin_.userExists("u"); }, "GET admin/users returned HTTP 403"},
      {"search object", "GET", api("admin/users?"), 200, R"({"login":"u"})",
       [&] { admin_.userExists("u"); }, "parse admin users: expected a JSON array of users"},
      {"search login of another type", "GET", api("admin/users?"), 200, R"([{"login":7}])",
       [&] { admin_.userExists("u"); }, "parse admin users: "},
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_.reply(c.method, c.url, c.status, c.body);
    const std::string message = errorOf(c.call);
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // An expectation ending in ": " is checked as a beginning only, which leaves the wording of
    // the JSON parser's cause open. The others must match in full.
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(message, c.message);
    }
    // Cases share URL prefixes, so each answer is taken away before the next case registers its
    // own.
    http_.off(c.url);
  }
}

TEST_F(ForgejoAdminClientTest, ACollaboratorAnswerOf204Or422IsSuccess) {
  for (int status : {204, 422}) {
    SCOPED_TRACE(status);
    http_.reply("PUT", api("repos/"), status, status == 422 ? R"({"message":"exists"})" : "");
    // The helper returns "(no error)" when the call does not throw.
    EXPECT_EQ(errorOf([&] { admin_.addCollaborator("o", "r", "u"); }), "(no error)");
  }
}

// The expected text starts with the HTTP layer's own "Get", with nothing put in front: userExists
// adds its wording for a bad status or an unreadable body, not for a failed connection.
TEST_F(ForgejoAdminClientTest, TransportFailuresComeBackUnchanged) {
  http_.refuse(kApi);
  EXPECT_EQ(errorOf([&] { admin_.userExists("u"); }),
            "Get \"" + api("admin/users?limit=50&search=u") + "\": Couldn't connect to server");
}

// The input lies 999 milliseconds past a full second; rounding to the nearest would give a name
// ending in 601 instead of 600.
TEST(BotTokenNameTest, CountsWholeSecondsSince1970) {
  EXPECT_EQ(
      botTokenName(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600999))),
      "vorna-slot-1767225600");
}

}  // namespace
}  // namespace vorna::forge
