/*
 * Checks the write-access lookup against a fake HTTP client that returns prepared replies and
 * records requests. The tests cover how a reply becomes a verdict, which names are refused before
 * any request, and how long an answer is kept. The time is passed in as an argument, so expiry is
 * tested without waiting, and the count of recorded requests shows whether an answer came from the
 * cache or from the forge.
 */
#include "dispatcher/permission_check.h"

#include <gtest/gtest.h>

#include "support/fakes.h"

namespace vorna::dispatcher {
namespace {

using Verdict = WriteAccess::Verdict;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kForge = "https://forge.test";
const std::string kAnnOnOr = kForge + "/api/v1/repos/o/r/collaborators/ann/permission";
const std::chrono::system_clock::time_point kNow{seconds(1767225600)};

TEST(WriteAccessCheck, ReadsThePermissionTheForgeNames) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    Verdict verdict;
    std::string permission;
    std::string error;
  };
  // A verdict other than unknown needs a successful reply whose permission is a string. For an
  // HTTP error the status and the body form the error text, with the trailing newline of "boom"
  // removed.
  const Case cases[] = {
      {"write", 200, R"({"permission":"write","role_name":"write","user":{}})", Verdict::kGranted,
       "write", ""},
      {"admin", 200, R"({"permission":"admin"})", Verdict::kGranted, "admin", ""},
      {"owner", 200, R"({"permission":"owner"})", Verdict::kGranted, "owner", ""},
      {"read", 200, R"({"permission":"read"})", Verdict::kDenied, "read", ""},
      {"none", 200, R"({"permission":"none"})", Verdict::kDenied, "none", ""},
      {"case matters", 200, R"({"permission":"Write"})", Verdict::kDenied, "Write", ""},
      {"forge error", 500, "boom\n", Verdict::kUnknown, "", "Forgejo returned HTTP 500: boom"},
      {"not found", 404, R"({"message":"user does not exist"})", Verdict::kUnknown, "",
       R"(Forgejo returned HTTP 404: {"message":"user does not exist"})"},
      {"not JSON", 200, "<html>", Verdict::kUnknown, "", "the forge's answer names no permission"},
      {"no permission", 200, R"({"role_name":"write"})", Verdict::kUnknown, "",
       "the forge's answer names no permission"},
      {"permission not a text", 200, R"({"permission":2})", Verdict::kUnknown, "",
       "the forge's answer names no permission"},
      {"an array", 200, R"(["write"])", Verdict::kUnknown, "",
       "the forge's answer names no permission"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new client and a new check. With a shared check, the answer kept for ann on
    // o/r in the first row would also serve the rows after it.
    auto http = std::make_shared<testing::FakeHttp>();
    http->reply("GET", kAnnOnOr, c.status, c.body);
    WriteAccessCheck check(http, kForge, "dispatcher-token");
    const WriteAccess answer = check.check("o/r", "ann", kNow);
    EXPECT_EQ(answer.verdict, c.verdict);
    EXPECT_EQ(answer.permission, c.permission);
    EXPECT_EQ(answer.error, c.error);
    ASSERT_EQ(http->requests().size(), 1u);
    EXPECT_EQ(net::headerValue(http->requests()[0].headers, "Authorization"),
              "token dispatcher-token");
  }
}

TEST(WriteAccessCheck, EscapesEachPathSegmentAndAsksNothingForAnUnusableRequest) {
  auto http = std::make_shared<testing::FakeHttp>();
  // The reply is registered under the escaped address only, so the denied verdict below proves the
  // path. "o x/r?y" splits into "o x" and "r?y", giving o%20x and r%3Fy, and the slash in the user
  // name becomes %2F instead of starting a new segment.
  http->reply("GET", kForge + "/api/v1/repos/o%20x/r%3Fy/collaborators/..%2Fadmin%23/permission",
              200, R"({"permission":"read"})");
  WriteAccessCheck check(http, kForge, "t");
  EXPECT_EQ(check.check("o x/r?y", "../admin#", kNow).verdict, Verdict::kDenied);

  EXPECT_EQ(check.check("no-slash", "ann", kNow).error,
            R"(repository "no-slash" is not owner/name)");
  // In turn: no owner, no name, a dot segment on either side, and no slash at all.
  for (const char* repo : {"/r", "o/", "../r", "o/.", ""}) {
    SCOPED_TRACE(repo);
    EXPECT_EQ(check.check(repo, "ann", kNow).verdict, Verdict::kUnknown);
  }
  EXPECT_EQ(check.check("o/r", "", kNow).error, "the event names no user");
  EXPECT_EQ(check.check("o/r", "..", kNow).error, R"(user name ".." is not usable)");
  // Only the escaped lookup at the top reached the client; each refused name was turned away
  // before a request was made.
  EXPECT_EQ(http->requests().size(), 1u);
}

TEST(WriteAccessCheck, KeepsAnswersForFiveMinutesPerRepositoryAndUserButNotFailures) {
  auto http = std::make_shared<testing::FakeHttp>();
  std::string permission = "write";
  int status = 200;
  // The handler holds references to permission and status, so changing either variable below
  // changes the forge's next reply.
  http->on("GET", kForge + "/api/v1/repos/", [&](const net::HttpRequest&) {
    return net::HttpResponse{status, {}, R"({"permission":")" + permission + R"("})"};
  });
  WriteAccessCheck check(http, kForge, "t");
  auto asks = [&] { return http->requests().size(); };

  EXPECT_TRUE(check.check("o/r", "ann", kNow).granted());
  permission = "read";  // the forge changed its mind; the kept answer still counts
  // At 4 minutes 59 seconds the kept "write" is still used, although the forge would now say
  // "read".
  EXPECT_TRUE(check.check("o/r", "ann", kNow + minutes(5) - seconds(1)).granted());
  EXPECT_EQ(asks(), 1u);
  // Another user or another repository is asked of its own.
  EXPECT_FALSE(check.check("o/r", "bob", kNow).granted());
  EXPECT_FALSE(check.check("o/other", "ann", kNow).granted());
  EXPECT_EQ(asks(), 3u);
  // After five minutes the forge is asked again.
  EXPECT_EQ(check.check("o/r", "ann", kNow + minutes(5)).verdict, Verdict::kDenied);
  // At exactly 5 minutes the entry has ended, which makes the fourth request.
  EXPECT_EQ(asks(), 4u);

  // A failure is not kept.
  status = 502;
  // The fifth request. Had its unknown verdict been kept, the next call at the same instant would
  // not be granted and the count would stay at 5 instead of reaching 6.
  EXPECT_EQ(check.check("o/r", "cy", kNow).verdict, Verdict::kUnknown);
  status = 200;
  permission = "admin";
  EXPECT_TRUE(check.check("o/r", "cy", kNow).granted());
  EXPECT_EQ(asks(), 6u);
}

}  // namespace
}  // namespace vorna::dispatcher
