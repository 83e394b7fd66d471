// The dispatcher with --require-write-access and a dispatch secret: who may have a /claude
// comment acted on, and the signature on every delivery to a slot.
#include <gtest/gtest.h>

#include <set>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/permission_check.h"
#include "net/dispatch_signature.h"

namespace vorna::dispatcher::testing {
namespace {

// Both prefixes end in a slash because the rest of the path is appended to them or cut off after
// them: kPermissions + "ann/permission" is a full lookup, and what follows kIssues starts with the
// issue number.
const std::string kPermissions = kForge + "/api/v1/repos/o/r/collaborators/";
const std::string kIssues = kForge + "/api/v1/repos/o/r/issues/";

// Plays the forge from one list, said. The class's own comment() writes an entry and returns the
// matching event, and the handler set up by withCheck() reads the list at each request, so
// comments written later are seen too. A test that needs an event the forge has no match for calls
// DispatcherTest::comment() and leaves said alone. The helpers that return strings filter the
// network's recorded requests, so they count from the last clearRequests().
class WriteAccessTest : public DispatcherTest {
 protected:
  // Each call builds a new WriteAccessCheck and a new dispatcher on the shared network, so tests
  // can call it repeatedly and start without the answers an earlier check kept.
  std::shared_ptr<Dispatcher> withCheck(const std::string& secret = "") {
    network->addSlot("http://a", "a");
    DispatcherConfig config = configFor({{"a", "http://a", "", ""}});
    config.writeAccess = std::make_shared<WriteAccessCheck>(network, kForge, "dispatcher-token");
    config.dispatchSecret = secret;
    auto d = make(std::move(config));
    // The forge lists the comments written on an issue, oldest first, as Forgejo does.
    network->on("GET", kIssues, [this](const net::HttpRequest& r) {
      // For a URL ending in "issues/42/comments?since=..." the rest is "42/comments?since=...",
      // and the text before its first slash gives 42. The since value is not applied: all comments
      // of the issue are listed.
      const std::string rest = r.url.substr(kIssues.size());
      const int64_t issue = std::stoll(rest.substr(0, rest.find('/')));
      JsonRecord list = JsonRecord::array();
      // The id is the position in the whole list plus one, not a count per issue. With one comment
      // on issue 42 and then one on 43, the second has id 2. Entries are only appended, so an id
      // keeps its comment.
      for (size_t i = 0; i < said.size(); ++i) {
        if (said[i].issue != issue) continue;
        list.push_back(
            {{"id", i + 1}, {"body", said[i].text}, {"user", {{"login", said[i].user}}}});
      }
      return net::HttpResponse{200, {}, toJson(list)};
    });
    return d;
  }
  // A comment written on the forge, and the event the relay brings of it.
  WakeupEvent comment(int64_t issue, const std::string& text, const std::string& user = "ann") {
    // Said is filled by position, in the order issue, user, text, which differs from this method's
    // parameters. Both of those are strings, so a swap would still compile.
    said.push_back({issue, user, text});
    return DispatcherTest::comment(issue, text, user);
  }
  // The forge's lookups of an issue's comments.
  std::vector<std::string> lookups() const {
    std::vector<std::string> out;
    for (const auto& r : network->requests()) {
      if (r.method == "GET" && r.url.starts_with(kIssues))
        out.push_back(r.url.substr(kForge.size()));
    }
    return out;
  }
  void permission(const std::string& user, const std::string& value) {
    // The value goes into the JSON text unescaped, so it must hold no quotes or backslashes.
    network->reply("GET", kPermissions + user + "/permission", 200,
                   R"({"permission":")" + value + R"("})");
  }
  // The forge calls but the lookups of comments.
  std::vector<std::string> forgeCalls() const {
    std::vector<std::string> out;
    for (const auto& r : network->requests()) {
      // Only GETs under kIssues are left out. A comment the dispatcher posts has the same prefix
      // but is a POST, so it stays in the result, next to the permission lookups.
      if (r.url.starts_with(kForge) && !(r.method == "GET" && r.url.starts_with(kIssues))) {
        out.push_back(r.method + " " + r.url.substr(kForge.size()));
      }
    }
    return out;
  }
  struct Said {
    int64_t issue;
    std::string user;
    std::string text;
  };
  std::vector<Said> said;

  std::vector<std::string> commentTexts() const {
    std::vector<std::string> out;
    for (const auto& r : network->requests()) {
      if (r.url.starts_with(kForge) && r.method == "POST") {
        // A POST without a body, or without a "body" member, yields an empty string instead of
        // being skipped, so it still shows in a comparison of the whole list.
        out.push_back(parseJson(r.body.value_or("{}")).value("body", ""));
      }
    }
    return out;
  }
};

// Runs the same comment through four permission answers. A failed lookup is refused just as "read"
// is, but with its own wording in the log, the posted comment and the decision.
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
    // Requests and logs pile up across the cases, and the checks below compare whole lists, so
    // both are emptied first.
    network->clearRequests();
    clearLogs();
    if (c.permissionAnswer.empty()) {
      network->reply("GET", kPermissions + "ann/permission", 500, "down\n");
    } else {
      permission("ann", c.permissionAnswer);
    }
    // The clock stands still in this loop, so a dispatcher shared by the cases would still hold
    // the first answer about ann, and slot a would be busy after the first routed case.
    auto d = withCheck();
    wakeup(*d, comment(42, "/claude fix it"));

    EXPECT_EQ(logs(), std::vector<std::string>{c.log});
    EXPECT_EQ(commentTexts(), std::vector<std::string>{c.comment});
    EXPECT_EQ(intentsAt("http://a").size(), c.routed ? 1u : 0u);
    EXPECT_EQ(d->slotsSnapshot().at("a").status, c.routed ? "busy" : "free");
    // Holds for refused cases too: a refused request is not left waiting for a later slot.
    EXPECT_TRUE(d->queueSnapshot().empty());
    EXPECT_EQ(d->statusView().decisions.at(0).reason, c.decision);
    // The permission lookup comes ahead of the posted comment, so the first recorded call is the
    // question and not the acknowledgement.
    EXPECT_EQ(forgeCalls().at(0), "GET /api/v1/repos/o/r/collaborators/ann/permission");
  }
}

TEST_F(WriteAccessTest, AStopFromAReaderStopsNothingAndOrdinaryCommentsAskNothing) {
  permission("ann", "write");
  permission("rob", "read");
  auto d = withCheck();
  // Makes slot a busy with issue 42, giving rob's stop something to stop, and has ann's permission
  // looked up once before the requests are cleared.
  wakeup(*d, comment(42, "/claude fix it"));
  network->clearRequests();
  clearLogs();

  wakeup(*d, comment(42, "/claude stop", "rob"));
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "busy");
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").size(), 0u);
  EXPECT_EQ(commentTexts(), std::vector<std::string>{"This request was not accepted: **rob** has "
                                                     "no write access to this repository."});

  network->clearRequests();
  wakeup(*d, comment(42, "Looks good to me", "rob"));
  wakeup(*d, comment(42, "/claude do it", "forgejo-actions"));
  // forgeCalls() leaves comment lookups out, so this shows that no permission was asked and no
  // comment was posted.
  EXPECT_TRUE(forgeCalls().empty());

  // The writer's own stop goes through, and the answer about ann was kept.
  wakeup(*d, comment(42, "/claude stop"));
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
  EXPECT_EQ(forgeCalls(), std::vector<std::string>{"POST /api/v1/repos/o/r/issues/42/comments"});
}

TEST_F(WriteAccessTest, AnswersAreKeptForFiveMinutesOnTheDispatchersClock) {
  permission("rob", "read");
  auto d = withCheck();
  // With comment lookups already left out by forgeCalls(), the GETs that remain here are the
  // permission questions.
  auto asked = [&] {
    size_t n = 0;
    for (const std::string& call : forgeCalls()) n += call.starts_with("GET ");
    return n;
  };
  wakeup(*d, comment(42, "/claude one", "rob"));
  now.at += std::chrono::minutes(4);
  wakeup(*d, comment(43, "/claude two", "rob"));
  EXPECT_EQ(asked(), 1u);
  // The answer is now exactly five minutes old and is asked for again, so the limit itself counts
  // as expired. Its use at four minutes did not extend it, and the three different issues show
  // that it is not kept per issue.
  now.at += std::chrono::minutes(1);
  wakeup(*d, comment(44, "/claude three", "rob"));
  EXPECT_EQ(asked(), 2u);
}

TEST_F(WriteAccessTest, TheForgeNamesTheAuthorAndEachCommentIsActedOnOnce) {
  permission("ann", "write");
  permission("rob", "read");
  auto d = withCheck();
  const std::string refusedRob =
      "This request was not accepted: **rob** has no write access to this repository.";

  // rob's comment, reported as ann's: the forge's author counts.
  said.push_back({42, "rob", "/claude push to main"});
  // The event says ann, who may write, but the only matching entry in said is rob's. The refusal
  // names rob, so the lookup of the author comes before the permission question.
  wakeup(*d, DispatcherTest::comment(42, "/claude push to main", "ann"));
  // A comment the forge does not have, and the replay of one acted on: refused without a word
  // on the forge.
  wakeup(*d, DispatcherTest::comment(42, "/claude never written", "ann"));
  // rob's comment was refused the first time and still counts as acted on. This replay therefore
  // finds no unused match and is logged under ann, the name in the event.
  wakeup(*d, DispatcherTest::comment(42, "/claude push to main", "ann"));
  EXPECT_TRUE(intentsAt("http://a").empty());
  EXPECT_EQ(commentTexts(), std::vector<std::string>{refusedRob});
  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: refused request from user "rob" on issue=42 repo=o/r: no write access (permission "read"))",
          R"(dispatcher: refused request from user "ann" on issue=42 repo=o/r: could not find the comment on the forge)",
          R"(dispatcher: refused request from user "ann" on issue=42 repo=o/r: the comment on the forge was acted on already)"}));

  // ann writes the same command twice: each of her comments is acted on once.
  network->clearRequests();
  clearLogs();
  const WakeupEvent fix = comment(43, "/claude fix it");
  // The returned event is dropped; only the second entry in said matters. Three deliveries of the
  // same event then meet two matching comments: the first two use up one each, and the third is
  // refused.
  comment(43, "/claude fix it");
  wakeup(*d, fix);
  wakeup(*d, fix);
  wakeup(*d, fix);
  EXPECT_EQ(intentsAt("http://a"), (std::vector<std::string>{"fix it", "fix it"}));
  EXPECT_EQ(
      logs().back(),
      R"(dispatcher: refused request from user "ann" on issue=43 repo=o/r: the comment on the forge was acted on already)");
  // The last hour's comments of the event's issue.
  EXPECT_EQ(lookups().at(0), "/api/v1/repos/o/r/issues/43/comments?since=2024-05-01T07:00:00Z");
}

// ann may write, so only the failed listing can cause the refusal. Unlike a failed permission
// lookup, it is logged without a comment on the forge.
TEST_F(WriteAccessTest, AForgeThatCannotListTheCommentsRefusesTheRequest) {
  permission("ann", "write");
  auto d = withCheck();
  // Set after withCheck(), whose own handler would otherwise answer with the list.
  network->reply("GET", kIssues + "42/comments", 500, "down\n");
  wakeup(*d, comment(42, "/claude fix it"));
  EXPECT_TRUE(intentsAt("http://a").empty());
  EXPECT_TRUE(commentTexts().empty());
  EXPECT_EQ(
      logs(),
      std::vector<std::string>{
          R"(dispatcher: refused request from user "ann" on issue=42 repo=o/r: could not find the comment on the forge: Forgejo returned HTTP 500: down)"});
}

TEST_F(WriteAccessTest, AnUnsignedChatEventIsRefusedOnlyUnderTheCheck) {
  // With or without a forge issue: a slot given the work acts with its forge token either way.
  struct Case {
    std::string event, refusal;
  };
  const Case cases[] = {
      {R"({"event":"matrix_message","repo":"o/r","issue":42,"user":"@m:x","comment":"push"})",
       "a chat event for a forge issue needs a signature\n"},
      {R"({"event":"matrix_message","matrix_room_id":"!r:x","user":"@m:x","comment":"push"})",
       "a chat event needs a signature\n"},
      {R"({"event":"matrix_message","comment":"push"})", "a chat event needs a signature\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    network->clearRequests();
    auto checked = withCheck();
    EXPECT_EQ(call(*checked, "POST", "/wakeup", c.event),
              (Reply{403, "text/plain; charset=utf-8", c.refusal}));
    EXPECT_TRUE(intentsAt("http://a").empty());
    // Signed by a holder of the dispatch secret, it is taken.
    auto withSecret = withCheck("s3cret");
    // The signature covers this exact event text, the dispatcher as recipient and the time on the
    // test's clock. The write-access check is still on, so the signature alone makes the
    // difference to the refusal above.
    EXPECT_EQ(call(*withSecret, "POST", "/wakeup", c.event,
                   net::signatureHeaders("s3cret", net::kDispatcherRecipient, c.event, now.at)),
              Reply{});
    EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"push"});

    // Without the check, it is routed as before.
    network->clearRequests();
    // Uses the slot that withCheck() added to the network. Without the clearing before it, the
    // push delivered for the signed event would be counted here as well.
    auto plain = make({{"a", "http://a", "", ""}});
    EXPECT_EQ(call(*plain, "POST", "/wakeup", c.event), Reply{});
    EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"push"});
  }
}

TEST_F(WriteAccessTest, WithoutTheCheckNobodyIsAsked) {
  // withCheck() is not used here, so the slot is added by hand, and no permission answer is set up
  // for "anyone".
  network->addSlot("http://a", "a");
  auto d = make({{"a", "http://a", "", ""}});
  wakeup(*d, comment(42, "/claude fix it", "anyone"));
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  EXPECT_EQ(forgeCalls(), std::vector<std::string>{"POST /api/v1/repos/o/r/issues/42/comments"});
}

TEST_F(WriteAccessTest, WithASecretEveryDeliveryToASlotIsSignedAndWithoutOneNone) {
  // The epoch a leading dispatcher signs with is read at each delivery: the stop goes out
  // under the epoch of the moment, and 0 means none.
  struct Case {
    std::string secret;
    int64_t epoch;
  };
  for (const Case& c : {Case{"s3cret", 0}, Case{"s3cret", 7}, Case{"", 7}}) {
    SCOPED_TRACE(c.secret + " epoch " + std::to_string(c.epoch));
    network->clearRequests();
    network->addSlot("http://a", "a");
    DispatcherConfig config = configFor({{"a", "http://a", "", ""}});
    config.dispatchSecret = c.secret;
    int64_t epoch = c.epoch;
    // The lambda holds a reference to the local epoch, so the change below reaches the dispatcher.
    // epoch is declared before d and therefore outlives it.
    config.seams.epoch = [&epoch] { return epoch; };
    auto d = make(std::move(config));
    wakeup(*d, comment(42, "/claude fix it"));
    if (epoch > 0) ++epoch;
    wakeup(*d, comment(42, "/claude stop"));
    call(*d, "POST", "/broadcast", R"({"message":"hi"})");

    size_t deliveries = 0;
    std::set<std::string> deliveryIds;
    std::vector<std::string> epochs;
    for (const auto& r : network->requests()) {
      if (r.url != "http://a/wakeup") continue;
      ++deliveries;
      const std::string time = net::headerValue(r.headers, "X-Vorna-Timestamp");
      const std::string signature = net::headerValue(r.headers, "X-Vorna-Signature");
      // Recorded before the branch for an empty secret, so the comparison at the end covers
      // unsigned deliveries too.
      epochs.push_back(net::headerValue(r.headers, "X-Vorna-Epoch"));
      if (c.secret.empty()) {
        EXPECT_EQ(time, "");
        EXPECT_EQ(signature, "");
        continue;
      }
      EXPECT_EQ(
          time,
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(now.at.time_since_epoch()).count()));
      // Signed for slot "a", each delivery under an id of its own.
      net::SignatureCheck check(c.secret, "a");
      const std::string delivery = net::headerValue(r.headers, "X-Vorna-Delivery");
      const std::string recipient = net::headerValue(r.headers, "X-Vorna-Recipient");
      // No refusal means the signature was accepted. The epoch passed in is the one from this
      // request's own header, just added to the list.
      EXPECT_EQ(
          check.refusal(*r.body, {time, signature, delivery, recipient, epochs.back()}, now.at),
          std::nullopt)
          << *r.body;
      EXPECT_TRUE(deliveryIds.insert(delivery).second);
    }
    EXPECT_EQ(deliveries, 3u);  // the dispatch, the stop and the broadcast
    // Starting from 7, the dispatch carries 7; the epoch then rises, so the stop and the broadcast
    // carry 8. Without a secret no epoch is sent, even when it is 7.
    const std::vector<std::string> want = c.secret.empty() || c.epoch == 0
                                              ? std::vector<std::string>{"", "", ""}
                                              : std::vector<std::string>{"7", "8", "8"};
    EXPECT_EQ(epochs, want);
  }
}

}  // namespace
}  // namespace vorna::dispatcher::testing
