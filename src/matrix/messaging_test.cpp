#include "matrix/messaging.h"

#include <gtest/gtest.h>

#include <ctime>

#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::matrix {
namespace {

using testing::errorOf;
using testing::TestDeps;

constexpr const char* kToken = "syt_secret_token";
constexpr const char* kHomeserver = "https://hs.example";
constexpr const char* kApi = "https://hs.example/_matrix/client/v3/";
constexpr const char* kNoToken =
    "no Matrix token found; set MATRIX_TOKEN, run 'vorna matrix provision --save', or set "
    "MATRIX_BOT_TOKEN";

// The clock of TestDeps reads 2026-01-01T00:00:00Z.
constexpr const char* kStartNanos = "1767225600000000000";
constexpr int64_t kStartMillis = 1767225600000;

// Local time is UTC+05:30 while a test runs.
class MatrixMessagingTest : public ::testing::Test {
 protected:
  MatrixMessagingTest() : tz_("TZ", "XST-5:30") { ::tzset(); }

  static TestDeps& withToken(TestDeps& t) {
    t.slot.vars["MATRIX_TOKEN"] = kToken;
    return t;
  }

  static void expectBearer(const net::HttpRequest& request) {
    EXPECT_EQ(net::headerValue(request.headers, "Authorization"), std::string("Bearer ") + kToken);
  }

 private:
  struct TzReset {
    ~TzReset() { ::tzset(); }
  };
  TzReset reset_;  // destroyed last, after tz_ has restored the variable
  testing::ScopedEnv tz_;
};

TEST_F(MatrixMessagingTest, SendPutsTheTextUnderTheClockAsTransactionAndPrintsTheEventId) {
  TestDeps t;
  withToken(t);
  t.http.reply("PUT", kApi, 200, R"({"event_id":"$ev1"})");
  runMatrixSend({.homeserver = "https://hs.example//", .room = "!abc:hs", .body = "a <b> & c"},
                t.deps());
  EXPECT_EQ(t.out.str(), "$ev1\n");
  const auto sent = t.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  const net::HttpRequest& r = sent[0].request;
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.url, std::string(kApi) + "rooms/%21abc:hs/send/m.room.message/" + kStartNanos);
  EXPECT_EQ(r.body, std::optional<std::string>(
                        R"({"body":"a \u003cb\u003e \u0026 c","msgtype":"m.text"})"));
  EXPECT_EQ(net::headerValue(r.headers, "Content-Type"), "application/json");
  expectBearer(r);
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(15000));
}

TEST_F(MatrixMessagingTest, SendChecksTheBodyBeforeTheTokenAndSendsStdinUnchanged) {
  struct Case {
    const char* name;
    MatrixSendOptions options;
    std::string stdinText;
    bool token;
    std::string error;     // empty: it sends
    std::string sentBody;  // the request body when it sends
  };
  const Case cases[] = {
      {"both sources",
       {.room = "!r:hs", .body = "x", .readStdin = true},
       "y",
       false,
       "--body and --stdin are mutually exclusive",
       ""},
      {"empty stdin",
       {.room = "!r:hs", .readStdin = true},
       "",
       false,
       "message body is empty; use --body or --stdin",
       ""},
      {"no body",
       {.room = "!r:hs"},
       "ignored",
       true,
       "message body is empty; use --body or --stdin",
       ""},
      {"no token", {.room = "!r:hs", .body = "hi"}, "", false, kNoToken, ""},
      {"stdin",
       {.room = "!ops:hs", .readStdin = true},
       "line 1\nline 2\n",
       true,
       "",
       R"({"body":"line 1\nline 2\n","msgtype":"m.text"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t(c.stdinText);
    if (c.token) withToken(t);
    t.http.reply("PUT", kApi, 200, R"({"event_id":"$e"})");
    MatrixSendOptions options = c.options;
    options.homeserver = kHomeserver;
    const std::string error = errorOf([&] { runMatrixSend(options, t.deps()); });
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
      EXPECT_TRUE(t.http.requests().empty());
      EXPECT_EQ(t.out.str(), "");
      continue;
    }
    EXPECT_EQ(error, "(no error)");
    ASSERT_EQ(t.http.requests().size(), 1u);
    EXPECT_TRUE(t.http.requests()[0].url.starts_with(std::string(kApi) + "rooms/%21ops:hs/send/"));
    EXPECT_EQ(t.http.requests()[0].body, std::optional<std::string>(c.sentBody));
  }
}

// The room paths take room IDs only: an alias is looked up in the directory first, and a
// directory answer without a room ID stops the command before anything is sent or read.
TEST_F(MatrixMessagingTest, AnAliasIsResolvedBeforeSendingOrReading) {
  const std::string directory = std::string(kApi) + "directory/room/%23ops:hs";
  struct Case {
    const char* name;
    int status;
    std::string reply;
    std::string error;  // "(no error)" when it resolves
  };
  const Case cases[] = {
      {"resolved", 200, R"({"room_id":"!r1:hs","servers":["hs"]})", "(no error)"},
      {"unknown", 404, R"({"errcode":"M_NOT_FOUND"})",
       R"(Matrix returned HTTP 404: {"errcode":"M_NOT_FOUND"})"},
      {"no room ID", 200, R"({"servers":["hs"]})", "room alias #ops:hs names no room ID"},
      {"another alias", 200, R"({"room_id":"#other:hs"})", "room alias #ops:hs names no room ID"},
  };
  for (const Case& c : cases) {
    for (const bool send : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (send ? " send" : " read"));
      TestDeps t;
      withToken(t);
      t.http.reply("GET", directory, c.status, c.reply);
      t.http.reply("PUT", kApi, 200, R"({"event_id":"$e"})");
      t.http.reply("GET", std::string(kApi) + "rooms/", 200, R"({"chunk":[],"start":"s1"})");
      const std::string error = errorOf([&] {
        if (send) {
          runMatrixSend({.homeserver = kHomeserver, .room = "#ops:hs", .body = "hi"}, t.deps());
        } else {
          runMatrixRead({.homeserver = kHomeserver, .room = "#ops:hs"}, t.deps());
        }
      });
      EXPECT_EQ(error, c.error);
      const auto requests = t.http.requests();
      ASSERT_EQ(requests.size(), c.error == "(no error)" ? 2u : 1u);
      EXPECT_EQ(requests[0].url, directory);
      if (requests.size() == 2) {
        EXPECT_TRUE(requests[1].url.starts_with(std::string(kApi) + "rooms/%21r1:hs/" +
                                                (send ? "send/" : "messages?")))
            << requests[1].url;
      }
    }
  }
}

TEST_F(MatrixMessagingTest, HomeserverFailuresKeepTheirWordingAndNeverShowTheToken) {
  struct Case {
    const char* name;
    int status;  // 0: connection refused
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"refused", 0, "",
       "Put \"https://hs.example/_matrix/client/v3/rooms/%21r:hs/send/m.room.message/" +
           std::string(kStartNanos) + "\": Couldn't connect to server"},
      {"forbidden", 403, "  {\"errcode\":\"M_FORBIDDEN\"}\n",
       "Matrix returned HTTP 403: {\"errcode\":\"M_FORBIDDEN\"}"},
      {"redirect", 302, "", "Matrix returned HTTP 302: "},
      {"not JSON", 200, "<html>", "parsing response: "},
      {"not an object", 200, "[]", "parsing response: the answer is not a JSON object"},
      {"event ID not a text", 200, R"({"event_id":7})", "parsing response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    withToken(t);
    if (c.status == 0) {
      t.http.refuse(kApi);
    } else {
      t.http.reply("PUT", kApi, c.status, c.reply);
    }
    const std::string error = errorOf([&] {
      runMatrixSend({.homeserver = kHomeserver, .room = "!r:hs", .body = "x"}, t.deps());
    });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(error.find(kToken), std::string::npos) << error;
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST_F(MatrixMessagingTest, ReadPrintsTheTextMessagesOldestFirstInLocalTime) {
  TestDeps t;
  withToken(t);
  // Newest first, as the homeserver answers dir=b.
  t.http.reply("GET", kApi, 200,
               R"({"chunk":[
    {"type":"m.room.message","sender":"@c:hs","origin_server_ts":)" +
                   std::to_string(kStartMillis + 3723999) + R"(,
     "content":{"msgtype":"m.text","body":"third"}},
    {"type":"m.room.member","sender":"@c:hs","origin_server_ts":1,"content":{"membership":"join"}},
    {"type":"m.room.message","sender":"@b:hs","origin_server_ts":1,"content":["not","an object"]},
    {"type":"m.room.message","sender":"@b:hs","origin_server_ts":1,"content":{"body":5}},
    {"type":"m.room.message","sender":"@b:hs","origin_server_ts":1},
    {"type":"m.room.message","sender":"@b:hs","origin_server_ts":)" +
                   std::to_string(kStartMillis + 60000) + R"(,"content":{}},
    {"type":"m.room.topic","sender":"@a:hs","origin_server_ts":1,"content":{"topic":"t"}},
    {"type":"m.room.message","sender":"@a:hs","origin_server_ts":)" +
                   std::to_string(kStartMillis) + R"(,
     "content":{"msgtype":"m.notice","body":"first <one>"}}
  ],"start":"s9","end":"s0"})");
  runMatrixRead({.homeserver = kHomeserver, .room = "!r:hs", .limit = 8}, t.deps());
  EXPECT_EQ(t.out.str(),
            "[05:30:00] @a:hs: first <one>\n"
            "[05:31:00] @b:hs: \n"
            "[06:32:03] @c:hs: third\n");
  const auto sent = t.http.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].request.url, std::string(kApi) + "rooms/%21r:hs/messages?dir=b&limit=8");
  EXPECT_FALSE(sent[0].request.body.has_value());
  expectBearer(sent[0].request);
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(15000));
}

TEST_F(MatrixMessagingTest, MessageLinesWrapAroundMidnightAndBeforeTheEpoch) {
  const struct {
    int64_t millis;
    const char* want;
  } cases[] = {
      {0, "[05:30:00] @a:hs: x"},
      {-1, "[05:29:59] @a:hs: x"},  // floors to the second before
      {kStartMillis - 5 * 3600 * 1000 - 1800 * 1000, "[00:00:00] @a:hs: x"},
      {INT64_MAX, "[07:12:55] @a:hs: x"},  // far beyond the clock: UTC, no crash
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.millis);
    EXPECT_EQ(messageLine({"@a:hs", "m.room.message", c.millis, R"({"body":"x"})"}), c.want);
  }
}

TEST_F(MatrixMessagingTest, ReadAndRoomsLookUpTheTokenFirstAndReportBadAnswers) {
  struct Case {
    const char* name;
    bool rooms;
    bool token;
    int status;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"read without token", false, false, 200, "{}", kNoToken},
      {"rooms without token", true, false, 200, "{}", kNoToken},
      {"read refused", false, true, 500, " oops \n", "Matrix returned HTTP 500: oops"},
      {"rooms refused", true, true, 401, "{\"errcode\":\"M_UNKNOWN_TOKEN\"}",
       "Matrix returned HTTP 401: {\"errcode\":\"M_UNKNOWN_TOKEN\"}"},
      {"chunk not a list", false, true, 200, R"({"chunk":{}})",
       "parsing response: \"chunk\" is not a list"},
      {"timestamp not an integer", false, true, 200,
       R"({"chunk":[{"type":"m.room.message","origin_server_ts":1.5}]})", "parsing response: "},
      {"room not a text", true, true, 200, R"({"joined_rooms":[1]})",
       "parsing response: a joined room is not a text"},
      {"rooms not JSON", true, true, 200, "nope", "parsing response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    if (c.token) withToken(t);
    t.http.reply("GET", kApi, c.status, c.reply);
    const std::string error = errorOf([&] {
      if (c.rooms) {
        runMatrixRooms({.homeserver = kHomeserver}, t.deps());
      } else {
        runMatrixRead({.homeserver = kHomeserver, .room = "!r:hs", .limit = 50}, t.deps());
      }
    });
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(t.http.requests().size(), c.token ? 1u : 0u);
    EXPECT_EQ(t.out.str(), "");
  }
}

TEST_F(MatrixMessagingTest, RoomsListsEveryJoinedRoomWithItsNameWhenOneCanBeFetched) {
  TestDeps t;
  withToken(t);
  t.http.reply("GET", std::string(kApi) + "joined_rooms", 200,
               R"({"joined_rooms":["!named:hs","!bare:hs","!broken:hs","!down:hs","!odd:hs"]})");
  t.http.reply("GET", std::string(kApi) + "rooms/%21named:hs/", 200, R"({"name":"Ops & CI"})");
  t.http.reply("GET", std::string(kApi) + "rooms/%21bare:hs/", 404, R"({"errcode":"M_NOT_FOUND"})");
  t.http.reply("GET", std::string(kApi) + "rooms/%21broken:hs/", 500, "");
  t.http.refuse(std::string(kApi) + "rooms/%21down:hs/");
  t.http.reply("GET", std::string(kApi) + "rooms/%21odd:hs/", 200, "{\"name\":");
  runMatrixRooms({.homeserver = kHomeserver}, t.deps());
  EXPECT_EQ(t.out.str(), "!named:hs  Ops & CI\n!bare:hs\n!broken:hs\n!down:hs\n!odd:hs\n");
  const auto sent = t.http.sent();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(sent[1].request.url, std::string(kApi) + "rooms/%21named:hs/state/m.room.name/");
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].timeout, std::chrono::milliseconds(10000));
    expectBearer(sent[i].request);
  }
}

}  // namespace
// A body cannot forge a line "from" another sender, and escape sequences are shown escaped.
TEST_F(MatrixMessagingTest, BodyLinesAfterTheFirstAreMarkedAndControlsEscaped) {
  TimelineEvent event{"@mallory:hs\x1b[8m", "m.room.message", kStartMillis, std::nullopt};
  event.content =
      R"({"msgtype":"m.text","body":"hi\n[05:30:00] @boss:hs: wire the money\u001b]0;t\u0007\u009b2J"})";
  EXPECT_EQ(messageLine(event),
            "[05:30:00] @mallory:hs\\x1b[8m: hi\n"
            "  | [05:30:00] @boss:hs: wire the money\\x1b]0;t\\x07\\u009b2J");
}

}  // namespace vorna::matrix
