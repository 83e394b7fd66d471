/*
 * Tests how chat messages reach slots, both with free routing and with rooms bound to slots. Each
 * test starts a dispatcher with two slots on a fake network, feeds it messages through
 * onMatrixMessage or as wakeup events, and then checks the requests sent, the log lines, the queue
 * and the saved state. Exact log texts are compared, so a reworded message in the routing code
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_test_fixture.h"

namespace vorna::dispatcher::testing {
namespace {

class MatrixRoutingTest : public DispatcherTest {
 protected:
  // a and b free and healthy; b is bound to room !b:x.
  std::shared_ptr<Dispatcher> twoSlots(bool bound, const std::string& stateFile = "") {
    network->addSlot("http://a", "a");
    network->addSlot("http://b", "b");
    DispatcherConfig config = configFor(
        {{"a", "http://a", "", ""}, {"b", "http://b", "tok-b", "!b:x"}}, stateFile, "bot-token");
    config.roomBoundMatrix = bound;
    return make(std::move(config));
  }
  // Builds the event that onMatrixMessage would make, apart from the title, so the text needs no
  // "!claude" in front.
  static WakeupEvent chat(const std::string& room, const std::string& text) {
    WakeupEvent e;
    e.event = "matrix_message";
    e.user = "@ann:x";
    e.comment = text;
    e.matrixRoomId = room;
    e.matrixSource = true;
    return e;
  }
  // Keeps only the wakeup posts, in the order recorded, so health checks do not disturb the
  // counts.
  std::vector<JsonMap> dispatchesTo(const std::string& base) const {
    std::vector<JsonMap> out;
    for (const auto& body : network->bodiesTo(base + "/wakeup")) out.push_back(parseJson(body));
    return out;
  }
};

TEST_F(MatrixRoutingTest, BangClaudeLinesBecomeRequestsRoutedLikeComments) {
  auto d = twoSlots(false);
  // The command must open the message; in the middle of a line it causes neither a request nor a
  // log line.
  d->onMatrixMessage("!other:x", "@ann:x", "hello !claude");
  EXPECT_TRUE(network->requests().empty());
  EXPECT_TRUE(logs().empty());

  // Leading spaces, a capital letter and the extra space before the text are tolerated; the intent
  // arrives as "please rebase".
  d->onMatrixMessage("!other:x", "@ann:x", "  !Claude  please rebase");
  d->onMatrixMessage("!b:x", "@bob:x", "!claude");  // another room: still the same slot

  auto sent = dispatchesTo("http://a");
  ASSERT_EQ(sent.size(), 2u);
  // Compared as one whole text, so an added, missing or renamed payload field fails the test.
  EXPECT_EQ(
      toJson(sent[0]),
      R"({"dispatcher_url":"http://dispatcher:18081","event":"dispatch","intent":"please rebase",)"
      R"("issue":0,"matrix_bot_token":"bot-token","matrix_room_id":"!other:x",)"
      R"("matrix_source":true,"repo":"","title":"Matrix message from @ann:x","user":"@ann:x"})");
  EXPECT_EQ(sent[1]["intent"], "(no specific instructions)");
  EXPECT_EQ(sent[1]["matrix_room_id"], "!b:x");
  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: matrix_message room=!other:x user=@ann:x intent="please rebase")",
          "dispatcher: assigned issue=0 repo= to slot=a",
          R"x(dispatcher: matrix_message room=!b:x user=@bob:x intent="(no specific instructions)")x",
          "dispatcher: routed follow-up for issue=0 repo= to existing slot=a"}));
  // Chat requests have no issue on which an acknowledgement could be posted.
  EXPECT_TRUE(comments().empty());
}

TEST_F(MatrixRoutingTest, AnyModePrefersTheBoundSlotAndSharesOneQueueEntry) {
  auto d = twoSlots(false);
  // Both slots are free here, so it is the room binding that picks b over a.
  wakeup(*d, chat("!b:x", "hi"));
  EXPECT_EQ(dispatchesTo("http://b").size(), 1u);

  wakeup(*d, comment(5, "/claude busy"));     // a
  // Chat work has no repository and issue 0 whatever its room, so this matches what b is already
  // doing and is sent there.
  wakeup(*d, chat("!elsewhere:x", "first"));  // follow-up to b (chat work)
  // Frees b and lets the drains finish, so that the next comment finds it available.
  call(*d, "POST", "/slot/free", R"({"slot":"b"})");
  d->waitForDrains();
  // Now both slots hold issue work and neither matches a chat request, so the next two messages
  // have to queue.
  wakeup(*d, comment(6, "/claude busy"));  // b
  clearLogs();
  wakeup(*d, chat("!b:x", "one"));
  // Same empty repository and issue 0 as the entry before, so it replaces that entry's intent and
  // room instead of adding a second: the queue stays at length 1 with "two" from !c:x.
  wakeup(*d, chat("!c:x", "two"));

  auto queue = d->queueSnapshot();
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].intent, "two");
  EXPECT_EQ(queue[0].evt.matrixRoomId, "!c:x");
  // Entries 0 and 2 are the lines logged on arrival of each message; 1 and 3 tell what the queue
  // did.
  EXPECT_EQ(logs()[1], "dispatcher: queued issue=0 repo= (queue len=1)");
  EXPECT_EQ(logs()[3], "dispatcher: updated queued intent for issue=0 repo=");
  EXPECT_EQ(comments().size(), 2u);  // the two issue acknowledgements only
}

TEST_F(MatrixRoutingTest, BoundModeDeliversOnlyToTheRoomsSlot) {
  TempDir dir;
  auto d = twoSlots(true, dir.file("state.json"));
  wakeup(*d, chat("!nobody:x", "hello"));
  EXPECT_EQ(logs().back(),
            "dispatcher: matrix_message from unbound room !nobody:x — dropping (bound mode)");
  // An unbound room is turned away before any slot is contacted, even for a health check.
  EXPECT_TRUE(network->requests().empty());

  // With the health check unreachable, the identity check fails before the slot is marked, so the
  // message is neither queued nor saved.
  network->off("http://b/healthz");
  wakeup(*d, chat("!b:x", "try"));
  EXPECT_EQ(
      logs().back(),
      R"(dispatcher: matrix dispatch: slot b identity check failed: healthz unreachable: Get "http://b/healthz": Couldn't connect to server)");
  EXPECT_TRUE(d->queueSnapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));

  network->addSlot("http://b", "b");
  // Succeeds only because the failed attempt left b free.
  wakeup(*d, chat("!b:x", "try again"));
  SlotState b = d->slotsSnapshot().at("b");
  EXPECT_EQ(b.status, "busy");
  // Busy with issue 0 and no repository is how chat work looks in the slot table.
  EXPECT_EQ(b.assignedIssue, 0);
  EXPECT_EQ(b.assignedRepo, "");
  EXPECT_EQ(logs().back(), "dispatcher: matrix dispatch room=!b:x assigned to slot=b");
  EXPECT_TRUE(std::filesystem::exists(dir.file("state.json")));
}

TEST_F(MatrixRoutingTest, BoundModePassesMessagesToABusySlotWithoutTouchingItsWork) {
  TempDir dir;
  auto d = twoSlots(true, dir.file("state.json"));
  call(*d, "POST", "/slot/free", R"({"slot":"a"})");  // nothing queued: only a save
  d->waitForDrains();
  // Takes a, which leaves b for the next comment.
  wakeup(*d, comment(5, "/claude a"));
  wakeup(*d, comment(6, "/claude b"));  // b works on issue 6
  // The saved state with b on issue 6, kept to show that a follow-up does not rewrite it with
  // anything different.
  const std::string saved = readText(dir.file("state.json"));
  // Drops the two issue dispatches, so that only the chat delivery is counted below.
  network->clearRequests();
  clearLogs();

  wakeup(*d, chat("!b:x", "status?"));

  auto sent = dispatchesTo("http://b");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["matrix_room_id"], "!b:x");
  EXPECT_EQ(sent[0]["matrix_source"], true);
  EXPECT_EQ(sent[0]["forgejo_token"], "tok-b");
  // The follow-up reached b, yet its assignment is still issue 6.
  EXPECT_EQ(d->slotsSnapshot().at("b").assignedIssue, 6);
  EXPECT_EQ(readText(dir.file("state.json")), saved);
  EXPECT_EQ(logs().back(), "dispatcher: delivered matrix follow-up room=!b:x to busy slot=b");

  // Only the wakeup address goes down. The failed delivery must end in a log line, not in an
  // exception out of the call.
  network->off("http://b/wakeup");
  wakeup(*d, chat("!b:x", "again"));
  EXPECT_EQ(
      logs().back(),
      R"(dispatcher: matrix follow-up to busy slot b failed: Post "http://b/wakeup": Couldn't connect to server)");
}

// An event posted directly skips the "!claude" parsing. Its comment of two spaces is trimmed to
// nothing and replaced by the default intent.
TEST_F(MatrixRoutingTest, ChatEventsPostedToWakeupNeedNoPrefix) {
  auto d = twoSlots(false);
  EXPECT_EQ(call(*d, "POST", "/wakeup",
                 R"({"event":"matrix_message","matrix_room_id":"!q:x",)"
                 R"("user":"@u:x","comment":"  "})")
                .status,
            200);
  // The x delimiter is needed because the expected text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(
      logs().front(),
      R"x(dispatcher: matrix_message room=!q:x user=@u:x intent="(no specific instructions)")x");
}

}  // namespace
}  // namespace vorna::dispatcher::testing
