/*
 * Exercises the HTTP calls a dispatcher makes, against the fixture's scripted network: the health
 * check and wakeup delivery of SlotClient, the payloads a whole dispatcher sends for a comment,
 * and the issue comments of HttpCommenter. The tests script replies by URL, make the call, then
 * compare the recorded request or the error text. errorOf turns the outcome of a call into a
 * string, so success is compared like a failure, as "(no error)". The final test covers the
 * opposite case: building a dispatcher sends nothing.
 */
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/slot_client.h"
#include "support/test_util.h"

namespace vorna::dispatcher::testing {
namespace {

using vorna::testing::errorOf;

class DeliveryTest : public DispatcherTest {};

// Only a 200 reply whose JSON object has a non-empty string under "slot" can fail on the name; a
// body that gives no name passes. The comparison is exact, so "A" is not "a", and the name
// received is quoted with escapes in the error.
TEST_F(DeliveryTest, IdentityCheckPassesUnlessTheListenerNamesAnotherSlot) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* wantError;
  };
  const Case cases[] = {
      {"own name", 200, R"({"slot":"a","status":"ok"})", "(no error)"},
      {"empty body", 200, "", "(no error)"},
      {"plain text", 200, "ok", "(no error)"},
      {"object without slot", 200, R"({"status":"ok"})", "(no error)"},
      {"slot not a string", 200, R"({"slot":5})", "(no error)"},
      {"empty name", 200, R"({"slot":""})", "(no error)"},
      {"other letter case", 200, R"({"slot":"A"})", R"(identity mismatch: expected "a", got "A")"},
      {"other slot", 200, R"({"slot":"b\"x"})", R"(identity mismatch: expected "a", got "b\"x")"},
      {"unavailable", 503, "", "healthz returned 503"},
  };
  // The empty second argument is the dispatch secret, so this client sends unsigned requests. The
  // clock lambda reads the fixture's time at each call, not once here.
  const SlotClient client(network, "", [this] { return now; });
  const SlotConfig slot{"a", "http://a", "", ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network->on("http://a/healthz", [&](const net::HttpRequest&) {
      return net::HttpResponse{c.status, {}, c.body};
    });
    EXPECT_EQ(errorOf([&] { client.verifyIdentity(slot); }), c.wantError);
    // The status page's probe asks only whether the listener answers.
    EXPECT_EQ(client.answers(slot.url), c.status == 200);
  }
  // With no handler the scripted network behaves like a refused connection, which must read
  // differently from a listener that replied with a bad status ("unreachable" against "returned
  // 503").
  network->off("http://a/healthz");
  EXPECT_EQ(errorOf([&] { client.verifyIdentity(slot); }),
            R"(healthz unreachable: Get "http://a/healthz": Couldn't connect to server)");
  EXPECT_FALSE(client.answers(slot.url));
}

TEST_F(DeliveryTest, DeliveryPostsJsonAndReportsRefusals) {
  const SlotClient client(network, "", [this] { return now; });
  const SlotConfig slot{"a", "http://a", "", ""};
  network->on("http://a/wakeup", [](const net::HttpRequest&) {
    return net::HttpResponse{202, {}, "taken"};
  });
  // A 202 counts as delivered; the slot need not reply with exactly 200.
  EXPECT_EQ(errorOf([&] { client.deliver(slot, R"({"event":"stop"})"); }), "(no error)");
  auto sent = network->requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(net::headerValue(sent.headers, "Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"event":"stop"})");

  network->on("http://a/wakeup", [](const net::HttpRequest&) {
    return net::HttpResponse{404, {}, "no such path\n"};
  });
  // The reply's trailing newline is gone from the error, so the message stays on one line.
  EXPECT_EQ(errorOf([&] { client.deliver(slot, "{}"); }), "slot returned HTTP 404: no such path");
}

TEST_F(DeliveryTest, DispatchPayloadCarriesTheSlotsTokenAndRoomOnlyWhereConfigured) {
  network->addSlot("http://p", "plain");
  network->addSlot("http://f", "full");
  auto d = make({{"plain", "http://p", "", ""}, {"full", "http://f", "tok-f", "!home:x"}}, "",
                "bot-token");
  // This request leaves "full" busy, which is what sends the next one to "plain".
  wakeup(*d, comment(42, "/claude fix"));  // full, first in name order
  wakeup(*d, comment(43, "/claude fix"));  // plain
  EXPECT_EQ(
      network->bodiesTo("http://f/wakeup"),
      std::vector<std::string>{
          R"({"dispatcher_url":"http://dispatcher:18081","event":"dispatch",)"
          R"("forgejo_token":"tok-f","intent":"fix","issue":42,"matrix_bot_token":"bot-token",)"
          R"("matrix_room_id":"!home:x","repo":"o/r","title":"Issue 42","user":"ann"})"});
  // "plain" has no token or room, so both fields are absent rather than empty. The bot token is
  // absent too, although the dispatcher holds one, because it travels only with a room.
  EXPECT_EQ(network->bodiesTo("http://p/wakeup"),
            std::vector<std::string>{
                R"({"dispatcher_url":"http://dispatcher:18081","event":"dispatch","intent":"fix",)"
                R"("issue":43,"repo":"o/r","title":"Issue 43","user":"ann"})"});
}

TEST_F(DeliveryTest, CommenterPostsAsItsTokenAndReportsForgeRefusals) {
  HttpCommenter commenter(kForge, "secret", network);
  commenter.PostComment("owner/name", 42, "a <b> & c");
  auto sent = network->requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, kForge + "/api/v1/repos/owner/name/issues/42/comments");
  EXPECT_EQ(net::headerValue(sent.headers, "Authorization"), "token secret");
  EXPECT_EQ(net::headerValue(sent.headers, "Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"body":"a \u003cb\u003e \u0026 c"})");

  // Registered at the forge's base URL, this reply also serves the comment path below it.
  network->on(kForge, [](const net::HttpRequest&) {
    return net::HttpResponse{403, {}, "  {\"message\":\"token does not have scope\"}\n"};
  });
  EXPECT_EQ(errorOf([&] { commenter.PostComment("owner/name", 1, "x"); }),
            R"(Forgejo returned HTTP 403: {"message":"token does not have scope"})");
}

TEST_F(DeliveryTest, ConstructionDoesNoIoAndKeepsTheLastConfigurationOfAName) {
  auto d = make(
      {{"a", "http://old", "", ""}, {"b", "http://b", "", ""}, {"a", "http://new", "tok", ""}});
  auto slots = d->slotsSnapshot();
  // Three entries give two slots. This has to be an ASSERT, since at("a") below would throw on a
  // missing name.
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots.at("a").config, (SlotConfig{"a", "http://new", "tok", ""}));
  for (const auto& [name, slot] : slots) {
    EXPECT_EQ(slot.status, "free");
    EXPECT_EQ(slot.assignedIssue, 0);
    EXPECT_TRUE(slot.assignedAt.isZero());
  }
  EXPECT_TRUE(d->queueSnapshot().empty());
  EXPECT_TRUE(network->requests().empty());
  EXPECT_TRUE(logs().empty());
}

}  // namespace
}  // namespace vorna::dispatcher::testing
