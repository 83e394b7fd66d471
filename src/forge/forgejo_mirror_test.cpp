/*
 * Tests the mirror command from its options down to the request sent and the text printed, using
 * fake dependencies in place of the network and the environment. The fixture supplies a token and
 * a successful reply, and the table-driven tests alter the options or the fakes for one case at a
 * time. Since the cases of a table share one fixture, the loops reset whatever an earlier case may
 * have left behind. The name rule for remote URLs is tested separately, as it needs no fixture.
 */
#include "forge/forgejo_mirror.h"

#include <gtest/gtest.h>

#include <string>

#include "net/http_header.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using testing::errorOf;
using testing::TestDeps;

constexpr const char* kMigrate = "https://forge.test/api/v1/repos/migrate";

TEST(RepoNameFromUrlTest, TakesTheLastPieceWithoutGit) {
  struct Case {
    const char* url;
    const char* name;
  };
  // Besides the usual forms, the table holds the edges: ".git" alone leaves nothing, a final slash
  // gives an empty name even after ".git", and of two ".git" endings one stays.
  const Case cases[] = {
      {"https://github.com/acme/widget.git", "widget"},
      {"https://github.com/acme/widget", "widget"},
      {"git@github.com:acme/widget.git", "widget"},
      {"widget.git", "widget"},
      {"widget", "widget"},
      {".git", ""},
      {"https://github.com/acme/", ""},
      {"https://github.com/acme/widget.git/", ""},
      {"https://github.com/acme/widget.git.git", "widget.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(repoNameFromUrl(c.url), c.name);
  }
}

// Holds the fakes for the runs of runMirrorRepo, with the token and the 201 answer that a
// successful run needs. It is public in full because the setUp lambdas of the failure table reach
// into deps_ from outside the class.
class MirrorRepoTest : public ::testing::Test {
 public:
  MirrorRepoTest() {
    deps_.slot.vars["FORGEJO_TOKEN"] = "env-tok";
    deps_.http.reply(
        "POST", kMigrate, 201,
        R"({"id":3,"full_name":"mirrors/widget","html_url":"https://forge.test/mirrors/widget","private":false})");
  }

  // Sets what a run cannot do without and leaves the rest at its defaults: the name is inferred as
  // "widget", the interval is "8h0m0s" and the mirror is public.
  static MirrorOptions options() {
    MirrorOptions o;
    o.host = "forge.test";
    o.remoteUrl = "https://github.com/acme/widget.git";
    o.owner = "mirrors";
    return o;
  }

  TestDeps deps_;
};

TEST_F(MirrorRepoTest, ItPostsAllSixMembersWithin30SecondsAndPrintsTheAddressAndTheHint) {
  struct Case {
    const char* name;
    std::function<void(MirrorOptions&)> change;
    std::string body;
    std::string hint;
  };
  const Case cases[] = {
      {"defaults", [](MirrorOptions&) {},
       R"({"clone_addr":"https://github.com/acme/widget.git","repo_name":"widget",)"
       R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "\"lorimand/widget\""},
      {"explicit name, private, interval, host with slashes",
       [](MirrorOptions& o) {
         // The two slashes must vanish from the URL, since this case is held to the same kMigrate
         // address as the first.
         o.host = "forge.test//";
         // The name shows two kinds of output: the JSON body escapes the angle brackets, while the
         // printed hint keeps them as they are.
         o.name = "acme <widget>";
         o.isPrivate = true;
         o.mirrorInterval = "not parsed";
       },
       R"({"clone_addr":"https://github.com/acme/widget.git","repo_name":"acme \u003cwidget\u003e",)"
       R"("repo_owner":"mirrors","mirror":true,"mirror_interval":"not parsed","private":true})",
       "\"lorimand/acme <widget>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and output pile up in the shared fakes, so both are emptied before each case;
    // otherwise the second case would see two requests.
    deps_.http.clearRequests();
    deps_.out.str("");
    MirrorOptions o = options();
    c.change(o);
    runMirrorRepo(o, deps_.deps());
    const auto sent = deps_.http.sent();
    ASSERT_EQ(sent.size(), 1u);
    const net::HttpRequest& r = sent[0].request;
    EXPECT_EQ(r.url, kMigrate);
    // The time-out belongs to the HTTP client that runMirrorRepo asks for, not to the request, so
    // the fake records it next to the request.
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(30));
    EXPECT_EQ(*r.body, c.body);
    EXPECT_EQ(net::headerValue(r.headers, "Authorization"), "token env-tok");
    EXPECT_EQ(net::headerValue(r.headers, "Content-Type"), "application/json");
    EXPECT_EQ(net::headerValue(r.headers, "Accept"), "application/json");
    EXPECT_EQ(deps_.out.str(),
              "Mirrored: https://forge.test/mirrors/widget\n"
              "Add to sourcebot configmap: " +
                  c.hint + "\n");
  }
}

TEST_F(MirrorRepoTest, FailuresAreReportedAsTheForgeOrTheResolverGaveThem) {
  struct Case {
    const char* name;
    std::function<void(MirrorRepoTest&, MirrorOptions&)> setUp;
    std::string message;
    // Number of requests expected to go out: 0 shows that the failure came before any network use,
    // 1 that the forge was tried once and not again.
    size_t requests;
  };
  const Case cases[] = {
      {"no token before no owner",
       [](MirrorRepoTest& t, MirrorOptions& o) {
         t.deps_.slot.vars.erase("FORGEJO_TOKEN");
         o.owner.clear();
       },
       "no token found; set FORGEJO_TOKEN or configure tea", 0},
      {"no owner", [](MirrorRepoTest&, MirrorOptions& o) { o.owner.clear(); },
       "--owner is required", 0},
      {"name taken",
       [](MirrorRepoTest& t, MirrorOptions&) {
         t.deps_.http.reply("POST", kMigrate, 409, R"({"message":"exists"})");
       },
       "repository already exists on Forgejo", 1},
      {"refused",
       [](MirrorRepoTest& t, MirrorOptions&) {
         t.deps_.http.reply("POST", kMigrate, 422, "\n {\"message\":\"Invalid url\"} \n");
       },
       "Forgejo returned HTTP 422: {\"message\":\"Invalid url\"}", 1},
      {"redirect status",
       [](MirrorRepoTest& t, MirrorOptions&) { t.deps_.http.reply("POST", kMigrate, 302, ""); },
       "Forgejo returned HTTP 302: ", 1},
      {"answer not JSON",
       [](MirrorRepoTest& t, MirrorOptions&) {
         t.deps_.http.reply("POST", kMigrate, 201, "<html>");
       },
       "parsing response: ", 1},
      {"unreachable",
       [](MirrorRepoTest& t, MirrorOptions&) {
         // The loop has already registered a 201 for this URL, so that reply is withdrawn before
         // the connection is refused. The attempt still counts as one request.
         t.deps_.http.off(kMigrate);
         t.deps_.http.refuse(kMigrate);
       },
       std::string("Post \"") + kMigrate + "\": Couldn't connect to server", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    deps_.http.clearRequests();
    // A good reply is registered again before setUp runs, so that the error reply of the case
    // before does not carry over; setUp may then replace it.
    deps_.http.reply("POST", kMigrate, 201, R"({"html_url":"x"})");
    MirrorOptions o = options();
    c.setUp(*this, o);
    const std::string message = errorOf([&] { runMirrorRepo(o, deps_.deps()); });
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // An expected text ending in ": " is compared as a prefix only, because the parser's own
    // wording may follow it. The others must match in full.
    if (!c.message.ends_with(": ")) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(deps_.http.requests().size(), c.requests);
    EXPECT_EQ(deps_.out.str(), "");
    // The first case erases the token, so it is put back here; without it the later cases would
    // all stop at the token error.
    deps_.slot.vars["FORGEJO_TOKEN"] = "env-tok";
  }
}

}  // namespace
}  // namespace vorna::forge
