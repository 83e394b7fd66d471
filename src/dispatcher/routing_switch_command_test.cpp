/*
 * Drives runRoutingSwitch against a fake HTTP client with canned replies, and compares what it
 * prints, what it sends and how its errors read. The first test covers both switches when they
 * succeed, the second the ways a switch can fail.
 */
#include "dispatcher/routing_switch_command.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::dispatcher {
namespace {

using testing::errorOf;

TEST(RoutingSwitchCommandTest, PauseAndResumePostToTheDispatcherAndSayWhatItAnswered) {
  testing::TestDeps t;
  t.http.reply("POST", "http://d:1/pause", 200,
               R"({"paused":true,"pause_reason":"quota","paused_at":"2024-05-01T10:00:00Z",)"
               R"("queue_length":3,"saved":true})");
  // Only this reply has saved as false, so the error stream must hold the resume form of the
  // warning and nothing from the pause.
  t.http.reply("POST", "http://d:1/resume", 200,
               R"({"paused":false,"pause_reason":"","paused_at":null,"queue_length":1,)"
               R"("saved":false})");
  runRoutingSwitch({.pause = true, .url = "http://d:1/", .reason = "quota"}, t.deps());
  runRoutingSwitch({.pause = false, .url = "http://d:1"}, t.deps());
  EXPECT_EQ(t.out.str(),
            "routing paused: new requests wait in the queue (3 requests waiting)\n"
            "routing resumed: 1 request waiting, handed out to the free slots\n");
  EXPECT_EQ(t.err.str(),
            "warning: the dispatcher could not keep this in its store (no state file, or it "
            "could not be written; see its log): a restart may find routing paused\n");
  ASSERT_EQ(t.http.sent().size(), 2u);
  EXPECT_EQ(testing::describe(t.http.sent()[0]),
            "POST http://d:1/pause (time-out 10000 ms)\n"
            "Content-Type: application/json\n\n"
            R"({"reason":"quota"})");
  EXPECT_EQ(t.http.sent()[1].request.body, "{}");
}

TEST(RoutingSwitchCommandTest, RefusalsUnreachableDispatchersAndOddAnswersAreErrors) {
  struct Case {
    bool pause;
    int status;
    std::string body;
    std::string error;
  };
  // One case for each check after the POST: the status, the parsing of the body, and the reported
  // state against the requested one.
  const Case cases[] = {
      {true, 401, "invalid or missing signature\n",
       "dispatcher returned HTTP 401: invalid or missing signature"},
      {true, 200, "<html>", "pausing routing at http://d:1: reading the dispatcher's answer: "},
      {false, 200, R"({"paused":true,"queue_length":0,"saved":true})",
       "resuming routing at http://d:1: the dispatcher answered that it is paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing::TestDeps t;
    t.http.reply("POST", std::string("http://d:1/") + (c.pause ? "pause" : "resume"), c.status,
                 c.body);
    const std::string error =
        errorOf([&] { runRoutingSwitch({.pause = c.pause, .url = "http://d:1"}, t.deps()); });
    // Compared as a prefix because the second case's message goes on with the parser's own text.
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_EQ(t.out.str(), "");
  }
  // The pause field is left at its default of true, hence "pausing" and /pause in the expected
  // error.
  testing::TestDeps t;
  t.http.refuse("http://127.0.0.1:1/");
  EXPECT_EQ(errorOf([&] { runRoutingSwitch({.url = "http://127.0.0.1:1"}, t.deps()); }),
            "pausing routing at http://127.0.0.1:1: Post \"http://127.0.0.1:1/pause\": Couldn't "
            "connect to server");
}

}  // namespace
}  // namespace vorna::dispatcher
