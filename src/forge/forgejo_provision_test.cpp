/*
 * Runs the provisioning command against a recording fake forge and checks the requests, their
 * order and credentials, the printed output and the error texts. ProvisionWorld holds the fake
 * with its default answers and is used in two ways: as a base of the fixture, and as a fresh
 * object per case where the tests replace answers. Tests fill `existing_` or the options, call
 * runProvision, then read the recorded requests and the two output streams. Passwords are random,
 * so they are read back from the request bodies and compared with each other instead of with fixed
 * values.
 */
#include "forge/forgejo_provision.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http_header.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::TestDeps;

// Ends in a slash, so that paths are appended directly and requestLines can cut exactly this many
// characters.
constexpr const char* kApi = "https://forge.test/api/v1/";

std::string api(const std::string& path) { return kApi + path; }

// The text between `before` and the next `after` in text.
std::string between(const std::string& text, const std::string& before, const std::string& after) {
  // `before` must occur in the text. From ".../users/claude-kmr-1/tokens" with "/users/" and
  // "/tokens" this gives "claude-kmr-1".
  const size_t start = text.find(before) + before.size();
  return text.substr(start, text.find(after, start) - start);
}

// A forge on the recording fake: accounts in `existing_` are found by the lookup, every other
// step succeeds, and each token is "tok-<user>".
struct ProvisionWorld {
  // The lookup handler captures `this` and reads `existing_` when a request arrives, so a test may
  // fill the set after construction. For the same reason a world must not be copied or moved.
  ProvisionWorld() {
    deps_.slot.vars["FORGEJO_TOKEN"] = "env-admin";
    // Registered for the common start of the URLs; the login is what follows it. "admin/users"
    // does not start with "users/", so the creation and lookup answers do not get in each other's
    // way.
    deps_.http.on("GET", api("users/"), [this](const net::HttpRequest& request) {
      const std::string login = request.url.substr(api("users/").size());
      if (existing_.count(login) == 0) {
        return net::HttpResponse{404, {}, R"({"message":"user redirect does not exist"})"};
      }
      return net::HttpResponse{200, {}, toJson(JsonRecord{{"id", 7}, {"login", login}})};
    });
    deps_.http.reply("POST", api("admin/users"), 201, "{}");
    deps_.http.reply("PATCH", api("admin/users/"), 200, "{}");
    // Puts the user's name in the token, which lets a test see that a token ended up with the
    // right slot.
    deps_.http.on("POST", api("users/"), [](const net::HttpRequest& request) {
      const std::string user = between(request.url, "/users/", "/tokens");
      return net::HttpResponse{201, {}, toJson(JsonRecord{{"id", 1}, {"sha1", "tok-" + user}})};
    });
    deps_.http.reply("PUT", api("repos/"), 204, "");
  }

  // Options for agent "claude" and operator "kmr", so "vorna-slot-1" becomes the user
  // "claude-kmr-1". The admin token stays empty, so the one from the environment set above is
  // used, and the format stays the default table.
  static ProvisionOptions options(std::vector<std::string> slots,
                                  std::vector<std::string> repos = {}) {
    ProvisionOptions o;
    o.host = "forge.test";
    o.slots = std::move(slots);
    o.operatorName = "kmr";
    o.repos = std::move(repos);
    o.emailDomain = "bots.test";
    return o;
  }

  // Method and path of each request in the order sent, without the common base, so that a whole
  // run can be compared as one list.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    for (const auto& r : deps_.http.requests()) {
      lines.push_back(r.method + " " + r.url.substr(std::string(kApi).size()));
    }
    return lines;
  }

  // Every password the forge was sent, from the account and password request bodies.
  std::vector<std::string> sentPasswords() const {
    std::vector<std::string> passwords;
    for (const auto& r : deps_.http.requests()) {
      // One prefix covers both the creation POST and the password PATCH. Requests without a body,
      // such as the lookups, are passed over.
      if (r.body && r.url.starts_with(api("admin/users"))) {
        passwords.push_back(parseJson(*r.body).at("password").get<std::string>());
      }
    }
    return passwords;
  }

  // Checks both streams for the passwords sent so far. If no password was sent there is nothing to
  // look for and the check passes.
  void expectNoPasswordShown() const {
    for (const std::string& password : sentPasswords()) {
      EXPECT_EQ(deps_.out.str().find(password), std::string::npos);
      EXPECT_EQ(deps_.err.str().find(password), std::string::npos);
    }
  }

  TestDeps deps_;
  std::set<std::string> existing_;
};

// Inherits the world so that tests can use its members directly; GoogleTest builds a new fixture
// for each test, so no recorded request carries over.
class ProvisionTest : public ::testing::Test, protected ProvisionWorld {};

TEST_F(ProvisionTest, GivenANewAndAnExistingAccountItCreatesOnlyTheNewOneAndGrantsAfterEachToken) {
  // The first slot's user is absent and the second's present, so one run covers both branches.
  existing_ = {"claude-kmr-2", "claude-kmr-20"};
  runProvision(options({"vorna-slot-1", "vorna-slot-2"}, {"own/a", "own/b/c"}), deps_.deps());

  // The existing account skips the creation POST but still gets a password and a token. In
  // "own/b/c" the second slash belongs to the repository name and must arrive escaped as %2F, or
  // it would read as another path segment.
  EXPECT_EQ(requestLines(), (std::vector<std::string>{
                                "GET users/claude-kmr-1",
                                "POST admin/users",
                                "PATCH admin/users/claude-kmr-1",
                                "POST users/claude-kmr-1/tokens",
                                "PUT repos/own/a/collaborators/claude-kmr-1",
                                "PUT repos/own/b%2Fc/collaborators/claude-kmr-1",
                                "GET users/claude-kmr-2",
                                "PATCH admin/users/claude-kmr-2",
                                "POST users/claude-kmr-2/tokens",
                                "PUT repos/own/a/collaborators/claude-kmr-2",
                                "PUT repos/own/b%2Fc/collaborators/claude-kmr-2",
                            }));
  const auto sent = deps_.http.sent();
  // The timeout is recorded with each request; this holds the whole run to the 15 seconds expected
  // of the client.
  for (const auto& s : sent) EXPECT_EQ(s.timeout, std::chrono::seconds(15)) << s.request.url;

  // The indexes into `sent` follow the list above: 1 is the creation, 3 and 8 are the token
  // requests of the two slots.
  const JsonMap created = parseJson(*sent[1].request.body);
  EXPECT_EQ(created.at("email"), "claude-kmr-1@bots.test");
  EXPECT_EQ(created.at("username"), "claude-kmr-1");
  // The creation password is thrown away; the token is requested with the one set after it.
  const std::vector<std::string> passwords = sentPasswords();
  // Three bodies carry a password: the creation and the reset of the first account, then the reset
  // of the second.
  ASSERT_EQ(passwords.size(), 3u);
  EXPECT_NE(passwords[0], passwords[1]);
  EXPECT_NE(passwords[1], passwords[2]);
  // The token request must log in with the password set last, so entry 1 and not the creation's
  // entry 0.
  EXPECT_EQ(net::headerValue(sent[3].request.headers, "Authorization"),
            net::basicAuthorization("claude-kmr-1", passwords[1]));
  EXPECT_EQ(net::headerValue(sent[8].request.headers, "Authorization"),
            net::basicAuthorization("claude-kmr-2", passwords[2]));
  // The number in the name comes from the fake clock, which is why the whole body can be compared
  // literally.
  EXPECT_EQ(*sent[3].request.body,
            R"({"name":"vorna-slot-1767225600","scopes":["write:repository","write:issue",)"
            R"("write:package","read:user"]})");
  // Admin calls carry the admin token, unlike the token requests checked above, which use basic
  // authorization.
  EXPECT_EQ(net::headerValue(sent[0].request.headers, "Authorization"), "token env-admin");

  EXPECT_EQ(deps_.out.str(),
            "SLOT                 USERNAME                       CREATED  TOKEN\n" +
                std::string(90, '-') +
                "\n"
                "vorna-slot-1         claude-kmr-1                   yes      tok-claude-kmr-1\n"
                "vorna-slot-2         claude-kmr-2                   no       tok-claude-kmr-2\n");
  EXPECT_EQ(deps_.err.str(), "");
  expectNoPasswordShown();
}

// Checks the three output forms, and that other spellings, the empty text included, end in the
// table.
TEST_F(ProvisionTest, OnlyTheExactFormatsJsonAndShellLeaveTheTable) {
  existing_ = {"reviewer-bot"};
  // The slot name has 23 characters for a column of 20, so the row shifts to the right of its
  // headings. The expected text pins that nothing is cut.
  const std::string table =
      "SLOT                 USERNAME                       CREATED  TOKEN\n" +
      std::string(90, '-') +
      "\n"
      "a-very-long-slot-name-1 claude-kmr-1                   yes      tok-claude-kmr-1\n";
  struct Case {
    std::string format;
    std::vector<std::string> slots;
    std::string operatorName;
    std::string out;
  };
  // An empty operator gives the "<slot>-bot" names, so "reviewer" meets the existing
  // "reviewer-bot" and reports Created false, while the other slot reports true.
  const Case cases[] = {
      {"json",
       {"vorna-slot-1", "reviewer"},
       "",
       "[\n"
       "  {\n"
       "    \"Slot\": \"vorna-slot-1\",\n"
       "    \"Username\": \"vorna-slot-1-bot\",\n"
       "    \"Token\": \"tok-vorna-slot-1-bot\",\n"
       "    \"Created\": true\n"
       "  },\n"
       "  {\n"
       "    \"Slot\": \"reviewer\",\n"
       "    \"Username\": \"reviewer-bot\",\n"
       "    \"Token\": \"tok-reviewer-bot\",\n"
       "    \"Created\": false\n"
       "  }\n"
       "]\n"},
      {"shell",
       {"vorna-slot-1", "reviewer"},
       "",
       "--slot-token vorna-slot-1=tok-vorna-slot-1-bot\n--slot-token reviewer=tok-reviewer-bot\n"},
      {"table", {"a-very-long-slot-name-1"}, "kmr", table},
      {"JSON", {"a-very-long-slot-name-1"}, "kmr", table},
      {"Shell", {"a-very-long-slot-name-1"}, "kmr", table},
      {"", {"a-very-long-slot-name-1"}, "kmr", table},
      {"yaml", {"a-very-long-slot-name-1"}, "kmr", table},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The fixture is shared by the cases, so the output is emptied before each. The requests are
    // not: the password check at the end also covers the passwords of earlier cases.
    deps_.out.str("");
    ProvisionOptions o = options(c.slots);
    o.operatorName = c.operatorName;
    o.format = c.format;
    runProvision(o, deps_.deps());
    EXPECT_EQ(deps_.out.str(), c.out);
    expectNoPasswordShown();
  }
}

// The checks before the forge, then each step of a slot; a failure prints nothing and sends
// nothing more.
TEST_F(ProvisionTest, AFailureNamesItsStepAndEndsTheRunWithoutOutput) {
  // `setUp` breaks one thing in an otherwise working world. `requests` is the number sent by the
  // end, the failing one included, and so shows how far the run got.
  struct Case {
    const char* name;
    std::function<void(ProvisionWorld&, ProvisionOptions&)> setUp;
    std::string message;
    size_t requests;
  };
  // Ordered as the run proceeds. Counts of 0 mean the mistake was found before the forge was
  // contacted; after that each later step adds one.
  const Case cases[] = {
      {"no slot", [](ProvisionWorld&, ProvisionOptions& o) { o.slots.clear(); },
       "at least one --slot is required", 0},
      {"no token",
       [](ProvisionWorld& t, ProvisionOptions&) { t.deps_.slot.vars.erase("FORGEJO_TOKEN"); },
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
       "--admin-token or FORGEJO_TOKEN, or configure tea)",
       0},
      {"third repo without a slash",
       [](ProvisionWorld&, ProvisionOptions& o) {
         // The bad value comes last, so the count of 0 shows that the whole list is checked before
         // the first slot starts.
         o.repos = {"own/a", "own/b", "own"};
       },
       "--repo \"own\" must be in owner/repo format", 0},
      {"lookup refused",
       [](ProvisionWorld& t, ProvisionOptions&) {
         // Takes the place of the default lookup answer set by the constructor. A status other
         // than 404 must not be taken for a missing account, or the run would go on to create one.
         t.deps_.http.reply("GET", api("users/"), 500, "boom");
       },
       "checking user \"claude-kmr-1\": GET users/claude-kmr-1 returned HTTP 500", 1},
      {"forge unreachable",
       [](ProvisionWorld& t, ProvisionOptions&) {
         // The default answers are removed first, so that the refusal applies to the lookup. The
         // failed attempt is still recorded, hence a count of 1.
         t.deps_.http.off(kApi);
         t.deps_.http.refuse(kApi);
       },
       "checking user \"claude-kmr-1\": Get "
       "\"https://forge.test/api/v1/users/claude-kmr-1\": Couldn't connect to server",
       1},
      {"creation refused",
       [](ProvisionWorld& t, ProvisionOptions&) {
         // The body ends in a newline that the expected message lacks: it is trimmed before being
         // quoted.
         t.deps_.http.reply("POST", api("admin/users"), 422, "{\"message\":\"bad email\"}\n");
       },
       "creating user \"claude-kmr-1\": create user \"claude-kmr-1\": HTTP 422: "
       "{\"message\":\"bad email\"}",
       2},
      {"password refused",
       [](ProvisionWorld& t, ProvisionOptions&) {
         // With an empty body the message simply ends after "HTTP 404: ".
         t.deps_.http.reply("PATCH", api("admin/users/"), 404, "");
       },
       "setting password for \"claude-kmr-1\": set password for \"claude-kmr-1\": HTTP 404: ", 3},
      {"token refused",
       [](ProvisionWorld& t, ProvisionOptions&) {
         t.deps_.http.reply("POST", api("users/"), 401, "Unauthorized");
       },
       "generating token for \"claude-kmr-1\": generate token for \"claude-kmr-1\": HTTP 401: "
       "Unauthorized",
       4},
      {"grant refused",
       [](ProvisionWorld& t, ProvisionOptions& o) {
         o.repos = {"own/a", "own/b"};
         // Applies to the second repository alone, so the first grant succeeds: four requests for
         // the account and token, then two grants make 6.
         t.deps_.http.reply("PUT", api("repos/own/b/"), 403, "no");
       },
       "granting \"claude-kmr-1\" access to own/b: add collaborator \"claude-kmr-1\" to own/b: "
       "HTTP 403: no",
       6},
      {"second slot's token refused",
       [](ProvisionWorld& t, ProvisionOptions& o) {
         o.slots.push_back("vorna-slot-2");
         o.slots.push_back("vorna-slot-3");
         // Four requests for each of the first two slots make 8. The third slot is never looked
         // up, and the first slot's finished token is not printed either.
         t.deps_.http.reply("POST", api("users/claude-kmr-2/"), 500, "down");
       },
       "generating token for \"claude-kmr-2\": generate token for \"claude-kmr-2\": HTTP 500: "
       "down",
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, because the replaced answers and recorded requests would
    // otherwise leak into the next one. The fixture's own world is not used here.
    ProvisionWorld t;
    ProvisionOptions o = options({"vorna-slot-1"});
    c.setUp(t, o);
    // The full message is compared, so the step's context and the client's own text are both
    // pinned.
    EXPECT_EQ(errorOf([&] { runProvision(o, t.deps_.deps()); }), c.message);
    EXPECT_EQ(t.deps_.http.requests().size(), c.requests);
    EXPECT_EQ(t.deps_.out.str(), "");
    EXPECT_EQ(t.deps_.err.str(), "");
    t.expectNoPasswordShown();
  }
}

// FORGEJO_TOKEN is still set to "env-admin" here, so the header shows which of the two sources was
// taken.
TEST_F(ProvisionTest, TheAdminTokenFlagWinsOverTheEnvironment) {
  ProvisionOptions o = options({"vorna-slot-1"});
  o.adminToken = "flag-admin";
  runProvision(o, deps_.deps());
  EXPECT_EQ(net::headerValue(deps_.http.requests().at(0).headers, "Authorization"),
            "token flag-admin");
}

TEST_F(ProvisionTest, ACredentialsFileThatCannotBeWrittenIsOnlyAWarning) {
  // /dev/null is not a directory, so no file can be created below it, whatever rights the test
  // runs with.
  deps_.slot.vars["VORNA_CREDENTIALS_PATH"] = "/dev/null/vorna/credentials.json";
  ProvisionOptions o = options({"vorna-slot-1", "vorna-slot-2"});
  o.save = true;
  // The shell form gives one short line per slot, enough to show that both tokens are printed
  // although neither could be saved.
  o.format = "shell";
  runProvision(o, deps_.deps());
  EXPECT_EQ(
      deps_.out.str(),
      "--slot-token vorna-slot-1=tok-claude-kmr-1\n--slot-token vorna-slot-2=tok-claude-kmr-2\n");
  const std::string err = deps_.err.str();
  const size_t second = err.find("warning: could not save credentials for vorna-slot-2: ");
  EXPECT_TRUE(err.starts_with("warning: could not save credentials for vorna-slot-1: ")) << err;
  // A warning for the second slot proves that the run went on after the first failed save.
  EXPECT_NE(second, std::string::npos) << err;
  // Exactly two lines: one warning per slot and nothing else on the error stream.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  // The warning may name the slot and the cause but must not repeat the token that could not be
  // stored.
  EXPECT_EQ(err.find("tok-claude-kmr"), std::string::npos) << err;
}

}  // namespace
}  // namespace vorna::forge
