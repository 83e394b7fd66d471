/*
 * Checks the one-shot commands against a fake HTTP layer: the exact request each one sends, the
 * line it prints, and the error text when the other side refuses or cannot be reached. The run
 * functions are called directly, without going through flag parsing.
 */
#include "agent/one_shot_commands.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna {
namespace {

using testing::errorOf;

TEST(AgentOneShotCommandsTest, EachSendsOneJsonPostWithoutATimeOutThatStaysWithinItsOrigin) {
  struct Case {
    const char* name;
    std::function<void(cli::Deps&)> run;
    std::string method, url, body, out;
  };
  const RelayFlagValues relay{.relay = "http://relay.test", .repo = "o/r", .issue = 4, .url = "u"};
  const Case cases[] = {
      {"register", [&](cli::Deps& d) { runAgentRelayCall(RelayAction::Register, relay, d); },
       "POST", "http://relay.test/register", R"({"repo":"o/r","issue":4,"url":"u"})",
       "registered: relay=http://relay.test repo=o/r url=u\n"},
      {"deregister", [&](cli::Deps& d) { runAgentRelayCall(RelayAction::Deregister, relay, d); },
       "DELETE", "http://relay.test/register", R"({"repo":"o/r","issue":4,"url":"u"})",
       "deregistered: relay=http://relay.test repo=o/r url=u\n"},
      {"done with the slot of the environment",
       [](cli::Deps& d) { runAgentDone({.dispatcherUrl = "http://d.test"}, d); }, "POST",
       "http://d.test/slot/free", R"({"slot":"vorna-slot-3"})", "slot vorna-slot-3 marked free\n"},
      {"opened-pr with a given slot",
       [](cli::Deps& d) {
         // The leading plus and zero show that the number is parsed and not passed on as typed:
         // the body carries 7.
         runAgentOpenedPr({.slot = "s-1", .dispatcherUrl = "http://d.test"}, "+07", d);
       },
       "POST", "http://d.test/slot/opened-pr", R"({"pr":7,"slot":"s-1"})",
       "slot s-1 recorded opened PR #7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestDeps t;
    // Set for each case, so the opened-pr case also proves that a given slot wins over the
    // environment.
    t.slot.vars["VORNA_SLOT"] = "vorna-slot-3";
    t.http.reply(c.method, c.url, 200, "ok");
    c.run(t.deps());
    EXPECT_EQ(t.out.str(), c.out);
    // Must be an ASSERT, since the next checks index the first request.
    ASSERT_EQ(t.http.sent().size(), 1u);
    EXPECT_EQ(
        testing::describe(t.http.sent()[0]),
        c.method + " " + c.url + " (no time-out)\nContent-Type: application/json\n\n" + c.body);
    EXPECT_EQ(t.http.sent()[0].redirects, net::Redirects::kSameOrigin);
  }
}

TEST(AgentOneShotCommandsTest, RefusalsKeepTheReplyAsItIsAndOnlyDoneWrapsThem) {
  testing::TestDeps t;
  // The space and newline around the body are deliberate: the expected errors show that the reply
  // is not trimmed.
  t.http.reply("POST", "http://d.test/", 409, " taken\n");
  // An unreachable host fails inside the call, so opened-pr does add its context here, unlike for
  // the 409.
  t.http.refuse("http://gone.test/");
  const DispatcherNoticeOptions dispatcher{.slot = "s", .dispatcherUrl = "http://d.test"};
  const DispatcherNoticeOptions gone{.slot = "s", .dispatcherUrl = "http://gone.test"};
  EXPECT_EQ(errorOf([&] { runAgentDone(dispatcher, t.deps()); }),
            "notifying dispatcher: HTTP 409:  taken\n");
  EXPECT_EQ(errorOf([&] { runAgentOpenedPr(dispatcher, "5", t.deps()); }), "HTTP 409:  taken\n");
  EXPECT_EQ(errorOf([&] { runAgentOpenedPr(gone, "5", t.deps()); }),
            "notifying dispatcher: Post \"http://gone.test/slot/opened-pr\": Couldn't connect to "
            "server");
  // No confirmation may be printed after a failure.
  EXPECT_EQ(t.out.str(), "");
}

}  // namespace
}  // namespace vorna
