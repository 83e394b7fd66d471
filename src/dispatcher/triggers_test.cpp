#include <gtest/gtest.h>

#include <fstream>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/permission_check.h"
#include "dispatcher/state_json.h"
#include "dispatcher/trigger_journal.h"

namespace vorna::dispatcher::testing {
namespace {

class TriggerTest : public DispatcherTest {
 protected:
  TriggerTest() {
    network->addSlot("http://a", "a");
    network->addSlot("http://b", "b");
  }

  std::shared_ptr<Dispatcher> started() {
    auto d = make({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}}, stateFile);
    d->load();
    return d;
  }

  // The event as the relay posts it, with the forge's comment id as its extra member.
  static std::string withCommentId(const WakeupEvent& evt, const JsonMap& id) {
    JsonMap body = parseJson(encodeWakeupEvent(evt));
    body["comment_id"] = id;
    return body.dump();
  }

  std::vector<std::string> commentBodies() const {
    std::vector<std::string> out;
    for (const PostedComment& c : comments()) out.push_back(c.body);
    return out;
  }

  std::size_t logsContaining(const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : logs()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  TempDir dir;
  std::string stateFile = dir.file("state.json");
};

// A second delivery of a comment and an edit of it (same comment id) change nothing: one
// dispatch, one acknowledgement; the HTTP answer is as before. The id may come as a number or
// as decimal text.
TEST_F(TriggerTest, ACommentIdTakenBeforeChangesNothing) {
  auto d = started();
  const WakeupEvent first = comment(42, "/claude fix it");
  EXPECT_EQ(post(*d, "/wakeup", withCommentId(first, 17)), (Reply{200, "", ""}));
  EXPECT_EQ(post(*d, "/wakeup", withCommentId(first, 17)), (Reply{200, "", ""}));
  EXPECT_EQ(post(*d, "/wakeup", withCommentId(comment(42, "/claude fix it, edited"), "17")),
            (Reply{200, "", ""}));
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  EXPECT_TRUE(intentsAt("http://b").empty());
  EXPECT_EQ(commentBodies(),
            std::vector<std::string>{"Picked up by **a** — I'll get started on: fix it"});
  EXPECT_EQ(logsContaining("dispatcher: trigger comment:17 for issue=42 repo=o/r was taken "
                           "before — nothing done"),
            2u);
  const StatusView view = d->statusView();
  ASSERT_FALSE(view.decisions.empty());
  EXPECT_EQ(view.decisions.front().kind, "duplicate");

  // Another comment (another id) on the same issue is a follow-up, as today.
  post(*d, "/wakeup", withCommentId(comment(42, "/claude and the docs"), 18));
  EXPECT_EQ(intentsAt("http://a"), (std::vector<std::string>{"fix it", "and the docs"}));
  post(*d, "/wakeup", withCommentId(comment(42, "/claude last"), INT64_MAX));
  post(*d, "/wakeup", withCommentId(comment(42, "/claude last"), "9223372036854775807"));
  EXPECT_EQ(intentsAt("http://a"), (std::vector<std::string>{"fix it", "and the docs", "last"}));
}

// With the write-access check, an event naming a comment id the forge does not confirm holds no
// key: the real comment with that id is still taken, once.
TEST_F(TriggerTest, ACommentIdTheForgeDoesNotConfirmKeepsNothingOut) {
  const std::string issues = kForge + "/api/v1/repos/o/r/issues/";
  std::vector<std::string> onForge;  // the comments of issue 42, by ann
  network->on("GET", issues, [&](const net::HttpRequest&) {
    JsonRecord list = JsonRecord::array();
    for (size_t i = 0; i < onForge.size(); ++i) {
      list.push_back({{"id", i + 1}, {"body", onForge[i]}, {"user", {{"login", "ann"}}}});
    }
    return net::HttpResponse{200, {}, toJson(list)};
  });
  network->reply("GET", kForge + "/api/v1/repos/o/r/collaborators/ann/permission", 200,
                 R"({"permission":"write"})");
  DispatcherConfig config = configFor({{"a", "http://a", "", ""}}, stateFile);
  config.writeAccess = std::make_shared<WriteAccessCheck>(network, kForge, "dispatcher-token");
  auto d = make(std::move(config));
  d->load();

  post(*d, "/wakeup", withCommentId(comment(42, "/claude not what ann wrote"), 17));
  EXPECT_TRUE(intentsAt("http://a").empty());
  onForge.push_back("/claude fix it");
  post(*d, "/wakeup", withCommentId(comment(42, "/claude fix it"), 17));
  post(*d, "/wakeup", withCommentId(comment(42, "/claude fix it"), 17));
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  EXPECT_EQ(logsContaining("dispatcher: trigger comment:17 for issue=42 repo=o/r was taken "
                           "before — nothing done"),
            1u);

  // Put back at a restart with its words; under the check the requester is the author the
  // forge named, which the record (the event as received) does not hold: left unknown.
  d.reset();
  DispatcherConfig down = configFor({{"a", "http://a-gone", "", ""}}, stateFile);
  down.writeAccess = std::make_shared<WriteAccessCheck>(network, kForge, "dispatcher-token");
  auto again = make(std::move(down));
  again->load();
  const std::vector<QueuedWork> queue = again->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].intent, "fix it");
  EXPECT_EQ(queue[0].evt.user, "");
}

// With reconciliation on as well, neither an id the forge did not confirm nor a check the forge
// could not answer keeps the real comment out: the relay's delivery or the next run takes it,
// once.
TEST_F(TriggerTest, UnderReconciliationAnUnconfirmedCommentIdKeepsNothingOutEither) {
  const std::string issues = kForge + "/api/v1/repos/o/r/issues/";
  std::vector<std::string> onForge;  // the comments of issue 42, by ann
  bool forgeDown = false;
  network->on("GET", issues + "42/comments", [&](const net::HttpRequest&) {
    if (forgeDown) return net::HttpResponse{502, {}, "bad gateway"};
    JsonRecord list = JsonRecord::array();
    for (size_t i = 0; i < onForge.size(); ++i) {
      list.push_back({{"id", i + 17}, {"body", onForge[i]}, {"user", {{"login", "ann"}}}});
    }
    return net::HttpResponse{200, {}, toJson(list)};
  });
  network->on("GET", issues + "comments", [&](const net::HttpRequest&) {
    JsonRecord list = JsonRecord::array();
    for (size_t i = 0; i < onForge.size(); ++i) {
      list.push_back({{"id", i + 17},
                      {"user", {{"login", "ann"}}},
                      {"body", onForge[i]},
                      {"created_at", "2024-05-01T07:59:00Z"},
                      {"updated_at", "2024-05-01T07:59:00Z"},
                      {"issue_url", issues + "42"}});
    }
    return net::HttpResponse{200, {}, toJson(list)};
  });
  network->reply("GET", kForge + "/api/v1/repos/o/r/collaborators/ann/permission", 200,
                 R"({"permission":"write"})");
  // With the journal, and without a state file: then only reconciliation remembers ids.
  for (const std::string& file : {stateFile, std::string()}) {
    SCOPED_TRACE(file);
    onForge.clear();
    network->clearRequests();
    DispatcherConfig config = configFor({{"a", "http://a", "", ""}}, file);
    config.writeAccess = std::make_shared<WriteAccessCheck>(network, kForge, "dispatcher-token");
    config.reconcile = {std::chrono::seconds(60), network, kForge, "dispatcher-token"};
    auto d = make(std::move(config));
    d->load();

    // Someone names the id of ann's next comment before she writes it.
    post(*d, "/wakeup", withCommentId(comment(42, "/claude not what ann wrote"), 17));
    onForge.push_back("/claude fix it");
    post(*d, "/wakeup", withCommentId(comment(42, "/claude fix it"), 17));
    EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});

    // The forge cannot be asked when her follow-up comes; the next run finds it.
    onForge.push_back("/claude and the docs");
    forgeDown = true;
    post(*d, "/wakeup", withCommentId(comment(42, "/claude and the docs"), 18));
    forgeDown = false;
    EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
    ASSERT_TRUE(d->reconcileOnce());
    ASSERT_TRUE(d->reconcileOnce());
    EXPECT_EQ(intentsAt("http://a"), (std::vector<std::string>{"fix it", "and the docs"}));
  }
}

// Without an id (or with one that is no positive whole number) two identical comments stay two
// requests, and ordinary comments are no triggers at all.
TEST_F(TriggerTest, WithoutAUsableIdIdenticalCommentsStayTwoRequests) {
  auto d = started();
  const WakeupEvent evt = comment(42, "/claude fix it");
  wakeup(*d, evt);
  wakeup(*d, evt);
  for (const JsonMap& bad :
       {JsonMap("abc"), JsonMap(-5), JsonMap(0), JsonMap(1.5), JsonMap(true), JsonMap(""),
        JsonMap("+7"), JsonMap("9223372036854775808"), JsonMap(nullptr)}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(post(*d, "/wakeup", withCommentId(evt, bad)).status, 200);
  }
  EXPECT_EQ(intentsAt("http://a").size(), 11u);
  wakeup(*d, comment(42, "no command here"));
  EXPECT_EQ(intentsAt("http://a").size(), 11u);

  TriggerJournal journal(
      stateFile + ".journal", [this] { return now; }, [](const std::string&) {});
  const std::vector<TriggerRecord> kept = journal.triggers({});
  ASSERT_EQ(kept.size(), 11u);
  EXPECT_TRUE(kept[0].key.starts_with("local:")) << kept[0].key;
  EXPECT_NE(kept[0].key, kept[1].key);
  EXPECT_EQ(kept[0].decision, "assigned");
  EXPECT_EQ(kept[0].slot, "a");
  EXPECT_EQ(kept[1].decision, "sticky");
  EXPECT_EQ(kept[1].event, evt);
  EXPECT_TRUE(kept[1].finished);
}

// A trigger recorded but never finished (the dispatcher ended while routing it) is routed at the
// next start, once; one whose work the table already holds is not routed again.
TEST_F(TriggerTest, AnUnfinishedTriggerIsRoutedOnceAtTheNextStart) {
  {
    TriggerJournal journal(
        stateFile + ".journal", [this] { return now; }, [](const std::string&) {});
    TriggerRecord cut;
    cut.key = "comment:17";
    cut.received = now;
    cut.event = comment(42, "/claude fix it");
    ASSERT_TRUE(journal.recordTrigger(cut));
  }
  auto d = started();
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  EXPECT_EQ(commentBodies(),
            std::vector<std::string>{"Picked up by **a** — I'll get started on: fix it"});
  EXPECT_EQ(logsContaining("dispatcher: load: routing trigger comment:17 for issue=42 repo=o/r "
                           "again: the dispatcher ended before it was routed"),
            1u);
  d.reset();
  {
    TriggerJournal journal(
        stateFile + ".journal", [this] { return now; }, [](const std::string&) {},
        TriggerJournal::Mode::kReadOnly);
    EXPECT_EQ(journal.findTrigger("comment:17")->decision, "assigned");
  }

  auto again = started();
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  post(*again, "/wakeup", withCommentId(comment(42, "/claude fix it"), 17));
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"fix it"});
  EXPECT_EQ(comments().size(), 1u);
}

TEST_F(TriggerTest, AnUnfinishedTriggerWhoseWorkTheTableHoldsIsNotRoutedAgain) {
  DispatcherState state;
  state.slots["a"].status = "busy";
  state.slots["a"].assignedRepo = "o/r";
  state.slots["a"].assignedIssue = 42;
  state.slots["a"].assignedAt = now;
  state.queue.push_back({comment(43, "/claude later"), "later"});
  {
    std::ofstream out(stateFile);
    out << encodeDispatcherState(state);
    TriggerJournal journal(
        stateFile + ".journal", [this] { return now; }, [](const std::string&) {});
    TriggerRecord onSlot;
    onSlot.key = "comment:1";
    onSlot.received.at = now.at - std::chrono::seconds(1);
    onSlot.event = comment(42, "/claude fix it");
    journal.recordTrigger(onSlot);
    TriggerRecord queued = onSlot;
    queued.key = "comment:2";
    queued.event = comment(43, "/claude later");
    journal.recordTrigger(queued);
    // Busy with #42 since before this one came: a follow-up that may not have arrived.
    TriggerRecord followUp = onSlot;
    followUp.key = "comment:3";
    followUp.received.at = now.at + std::chrono::seconds(1);
    followUp.event = comment(42, "/claude and the docs");
    journal.recordTrigger(followUp);
  }
  auto d = started();
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"and the docs"});
  EXPECT_EQ(logsContaining("trigger comment:1 for issue=42 repo=o/r was assigned to a before the "
                           "restart — not routed again"),
            1u);
  EXPECT_EQ(logsContaining("trigger comment:2 for issue=43 repo=o/r was queued before the "
                           "restart — not routed again"),
            1u);
  TriggerJournal journal(
      stateFile + ".journal", [this] { return now; }, [](const std::string&) {},
      TriggerJournal::Mode::kReadOnly);
  EXPECT_TRUE(journal.unfinishedTriggers().empty());
  EXPECT_EQ(journal.findTrigger("comment:1")->slot, "a");
  EXPECT_EQ(journal.findTrigger("comment:2")->decision, "queued");
  EXPECT_EQ(journal.findTrigger("comment:3")->decision, "sticky");
}

// The work of a slot that no longer answers at start goes back to the queue with the words and
// requester of the request that gave it to the slot, as the store kept them.
TEST_F(TriggerTest, WorkPutBackAtStartKeepsTheWordsOfItsRequest) {
  auto d = started();
  wakeup(*d, comment(42, "/claude first"));
  wakeup(*d, comment(43, "/claude second", "bob"));
  wakeup(*d, comment(43, "/claude and more", "bob"));  // a follow-up: the work is still "second"
  d.reset();

  auto again = make({{"a", "http://a", "", ""}, {"b", "http://b-gone", "", ""}}, stateFile);
  again->load();
  const std::vector<QueuedWork> queue = again->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].intent, "second");
  EXPECT_EQ(queue[0].evt, comment(43, "/claude second", "bob"));
}

// The decisions and the waiting times of what still waits come back after a restart as they
// were.
TEST_F(TriggerTest, DecisionsAndWaitingTimesSurviveARestart) {
  auto d = started();
  wakeup(*d, comment(1, "/claude one"));
  wakeup(*d, comment(2, "/claude two"));
  now.at += std::chrono::seconds(30);
  wakeup(*d, comment(3, "/claude three"));
  now.at += std::chrono::seconds(30);
  wakeup(*d, comment(4, "/claude four"));
  post(*d, "/slot/free", R"({"slot":"a"})");
  d->waitForDrains();
  const StatusView before = d->statusView();
  ASSERT_EQ(before.queue.size(), 1u);
  ASSERT_TRUE(before.queue[0].waitingSince.has_value());
  d.reset();

  auto again = started();
  const StatusView after = again->statusView();
  EXPECT_EQ(after.decisions, before.decisions);
  EXPECT_EQ(after.queue, before.queue);
}

}  // namespace
}  // namespace vorna::dispatcher::testing
