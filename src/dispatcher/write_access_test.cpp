// The dispatcher with --require-write-access and a dispatch secret: who may have a /claude
// comment acted on, and the signature on every delivery to a slot.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_test_fixture.h"
#include "net/dispatch_signature.h"

namespace vorna::dispatcher::testing {
namespace {

const std::string kPermissions = kForge + "/api/v1/repos/o/r/collaborators/";

class WriteAccessTest : public DispatcherTest {
 protected:
  std::shared_ptr<Dispatcher> withCheck() {
    network->addSlot("http://a", "a");
    DispatcherConfig config = configFor({{"a", "http://a", "", ""}});
    config.writeAccess = std::make_shared<WriteAccessCheck>(network, kForge, "dispatcher-token");
    return make(std::move(config));
  }
  void permission(const std::string& user, const std::string& value) {
    network->reply("GET", kPermissions + user + "/permission", 200,
                   R"({"permission":")" + value + R"("})");
  }
  std::vector<std::string> forgeCalls() const {
    std::vector<std::string> out;
    for (const auto& r : network->requests()) {
      if (r.url.starts_with(kForge)) out.push_back(r.method + " " + r.url.substr(kForge.size()));
    }
    return out;
  }
  std::vector<std::string> commentTexts() const {
    std::vector<std::string> out;
    for (const auto& r : network->requests()) {
      if (r.url.starts_with(kForge) && r.method == "POST") {
        out.push_back(parseJson(r.body.value_or("{}")).value("body", ""));
      }
    }
    return out;
  }
};

TEST_F(WriteAccessTest, OnlyWritersAreRoutedAndOthersGetOneComment) {
  struct Case {
    const char* name;
    std::string permissionAnswer;  // empty: the forge fails
    bool routed;
    std::string log;
    std::string comment;
    std::string decision;
  };
  const Case cases[] = {
      {"writer", "write", true, "dispatcher: assigned issue=42 repo=o/r to slot=a",
       "Picked up by **a** — I'll get started on: fix it", "assigned: o/r#42 to a, a free slot"},
      {"owner", "owner", true, "dispatcher: assigned issue=42 repo=o/r to slot=a",
       "Picked up by **a** — I'll get started on: fix it", "assigned: o/r#42 to a, a free slot"},
      {"reader", "read", false,
       R"(dispatcher: refused request from user "ann" on issue=42 repo=o/r: no write access (permission "read"))",
       "This request was not accepted: **ann** has no write access to this repository.",
       "refused: ann has no write access to o/r"},
      {"forge error", "", false,
       R"(dispatcher: refused request from user "ann" on issue=42 repo=o/r: could not check permission: Forgejo returned HTTP 500: down)",
       "This request was not accepted: could not check the permission of **ann** on this "
       "repository.",
       "refused: could not check the permission of ann on o/r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network->clearRequests();
    clearLogs();
    if (c.permissionAnswer.empty()) {
      network->reply("GET", kPermissions + "ann/permission", 500, "down\n");
    } else {
      permission("ann", c.permissionAnswer);
    }
    auto d = withCheck();
    d->handleIssueComment(comment(42, "/claude fix it"));

    EXPECT_EQ(logs(), std::vector<std::string>{c.log});
    EXPECT_EQ(commentTexts(), std::vector<std::string>{c.comment});
    EXPECT_EQ(intentsAt("http://a").size(), c.routed ? 1u : 0u);
    EXPECT_EQ(d->slotsSnapshot().at("a").status, c.routed ? "busy" : "free");
    EXPECT_TRUE(d->queueSnapshot().empty());
    EXPECT_EQ(d->decisions().recent(1).at(0).reason, c.decision);
    EXPECT_EQ(forgeCalls().at(0), "GET /api/v1/repos/o/r/collaborators/ann/permission");
  }
}

TEST_F(WriteAccessTest, AStopFromAReaderStopsNothingAndOrdinaryCommentsAskNothing) {
  permission("ann", "write");
  permission("rob", "read");
  auto d = withCheck();
  d->handleIssueComment(comment(42, "/claude fix it"));
  network->clearRequests();
  clearLogs();

  d->handleIssueComment(comment(42, "/claude stop", "rob"));
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "busy");
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").size(), 0u);
  EXPECT_EQ(commentTexts(), std::vector<std::string>{"This request was not accepted: **rob** has "
                                                     "no write access to this repository."});

  network->clearRequests();
  d->handleIssueComment(comment(42, "Looks good to me", "rob"));
  d->handleIssueComment(comment(42, "/claude do it", "forgejo-actions"));
  EXPECT_TRUE(forgeCalls().empty());

  // The writer's own stop goes through, and the answer about ann was kept.
  d->handleIssueComment(comment(42, "/claude stop"));
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
  EXPECT_EQ(forgeCalls(), std::vector<std::string>{"POST /api/v1/repos/o/r/issues/42/comments"});
}

TEST_F(WriteAccessTest, AnswersAreKeptForFiveMinutesOnTheDispatchersClock) {
  permission("rob", "read");
  auto d = withCheck();
  auto asked = [&] {
    size_t n = 0;
    for (const std::string& call : forgeCalls()) n += call.starts_with("GET ");
    return n;
  };
  d->handleIssueComment(comment(42, "/claude one", "rob"));
  now.at += std::chrono::minutes(4);
  d->handleIssueComment(comment(43, "/claude two", "rob"));
  EXPECT_EQ(asked(), 1u);
  now.at += std::chrono::minutes(1);
  d->handleIssueComment(comment(44, "/claude three", "rob"));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(WriteAccessTest, WithoutTheCheckNobodyIsAsked) {
  network->addSlot("http://a", "a");
  auto d = make({{"a", "http://a", "", ""}});
  d->handleIssueComment(comment(42, "/claude fix it", "anyone"));
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  EXPECT_EQ(forgeCalls(), std::vector<std::string>{"POST /api/v1/repos/o/r/issues/42/comments"});
}

TEST_F(WriteAccessTest, WithASecretEveryDeliveryToASlotIsSignedAndWithoutOneNone) {
  for (const std::string secret : {"s3cret", ""}) {
    SCOPED_TRACE(secret);
    network->clearRequests();
    network->addSlot("http://a", "a");
    DispatcherConfig config = configFor({{"a", "http://a", "", ""}});
    config.dispatchSecret = secret;
    auto d = make(std::move(config));
    d->handleIssueComment(comment(42, "/claude fix it"));
    d->stopSlotForIssue("o/r", 42);
    d->HandleBroadcast("POST", R"({"message":"hi"})");

    size_t deliveries = 0;
    for (const auto& r : network->requests()) {
      if (r.url != "http://a/wakeup") continue;
      ++deliveries;
      const std::string time = net::headerValue(r.headers, "X-Vorna-Timestamp");
      const std::string signature = net::headerValue(r.headers, "X-Vorna-Signature");
      if (secret.empty()) {
        EXPECT_EQ(time, "");
        EXPECT_EQ(signature, "");
        continue;
      }
      EXPECT_EQ(
          time,
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(now.at.time_since_epoch()).count()));
      EXPECT_EQ(net::signatureRefusal(secret, *r.body, time, signature, now.at), std::nullopt)
          << *r.body;
    }
    EXPECT_EQ(deliveries, 3u);  // the dispatch, the stop and the broadcast
  }
}

}  // namespace
}  // namespace vorna::dispatcher::testing
