/*
 * Runs the broadcast command against a fake HTTP layer with canned replies, checking the exact
 * request sent, what reaches the output and how the two kinds of failure read.
 */
#include "dispatcher/dispatcher_commands.h"

#include <gtest/gtest.h>

#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::dispatcher {
namespace {

using testing::errorOf;

TEST(BroadcastCommandTest, ItPostsToTheLocalDispatcherAndPrintsItsTrimmedAnswer) {
  testing::TestDeps t;
  t.http.reply("POST", "http://127.0.0.1:18090/broadcast", 200, "  delivered to 2 slots\n");
  runBroadcast({.dispatcherPort = 18090, .message = "deploy <now>", .event = "notice"}, t.deps());
  EXPECT_EQ(t.out.str(), "delivered to 2 slots\n");
  ASSERT_EQ(t.http.sent().size(), 1u);
  EXPECT_EQ(testing::describe(t.http.sent()[0]),
            "POST http://127.0.0.1:18090/broadcast (no time-out)\n"
            "Content-Type: application/json\n\n"
            R"({"event":"notice","message":"deploy \u003cnow\u003e"})");
  EXPECT_EQ(t.http.sent()[0].redirects, net::Redirects::kSameOrigin);
}

TEST(BroadcastCommandTest, ARefusalIsTrimmedAndATransportFailureWrapped) {
  testing::TestDeps t;
  // Registered by URL prefix, so it also answers /broadcast; default options lead to this port.
  t.http.reply("POST", "http://127.0.0.1:18081/", 500, " no slots \n");
  t.http.refuse("http://127.0.0.1:1/");
  EXPECT_EQ(errorOf([&] { runBroadcast({}, t.deps()); }), "dispatcher returned HTTP 500: no slots");
  EXPECT_EQ(errorOf([&] { runBroadcast({.dispatcherPort = 1}, t.deps()); }),
            "posting to dispatcher: Post \"http://127.0.0.1:1/broadcast\": Couldn't connect to "
            "server");
  // Neither failure may leave partial output behind.
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace vorna::dispatcher
