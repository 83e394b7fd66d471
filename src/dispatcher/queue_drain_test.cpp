/*
 * Drives a dispatcher through wakeups and its slot endpoints, then checks what drains, stops and
 * closed pull requests leave in the slots, the queue, the logs, the posted comments and the state
 * file. Several cases start from busyWithQueue, with two busy slots and three queued requests.
 * Freeing or stopping a slot starts a drain of its own, so the cases call waitForDrains before
 * they look at the result. One case holds an identity check open to see the state in the middle of
 * a drain. Logs are compared as a whole, so lines from the setup have to be cleared first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "dispatcher/dispatcher_test_fixture.h"

namespace vorna::dispatcher::testing {
namespace {

class QueueDrainTest : public DispatcherTest {
 protected:
  // Slots a and b, both busy (issues 1 and 2), and requests for issues 10, 11, 12 queued.
  std::shared_ptr<Dispatcher> busyWithQueue(const std::string& stateFile = "") {
    network->addSlot("http://a", "a");
    network->addSlot("http://b", "b");
    auto d = make({{"a", "http://a", "tok-a", ""}, {"b", "http://b", "", ""}}, stateFile);
    // The order decides the outcome: 1 goes to a, 2 to b, and the other three find no free slot
    // and queue up as 10, 11, 12.
    for (int64_t issue : {1, 2, 10, 11, 12}) {
      wakeup(*d, comment(issue, "/claude do " + std::to_string(issue)));
    }
    // The tests compare requests and logs exactly, so those of the setup must not be among them.
    network->clearRequests();
    clearLogs();
    return d;
  }
  // Front of the queue first, so comparisons check the order as well as the content.
  static std::vector<int64_t> queuedIssues(const Dispatcher& d) {
    std::vector<int64_t> out;
    for (const auto& work : d.queueSnapshot()) out.push_back(work.evt.issue);
    return out;
  }
};

TEST_F(QueueDrainTest, ADrainWithoutWorkOrWithoutAFreeSlotDoesNothing) {
  auto d = busyWithQueue();
  drain(*d);  // every slot busy
  EXPECT_EQ(queuedIssues(*d), (std::vector<int64_t>{10, 11, 12}));

  // The opposite case: a free slot but an empty queue. No choice is made, so not even an identity
  // check goes out.
  auto idle = make({{"x", "http://x", "", ""}});
  drain(*idle);
  EXPECT_TRUE(network->requests().empty());
  EXPECT_TRUE(logs().empty());
}

TEST_F(QueueDrainTest, AFreedSlotGetsTheOldestRequestOnePerTrigger) {
  auto d = busyWithQueue();
  ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})").status, 200);
  // Without this wait the two drains could run side by side, and neither the pairing of a with 10
  // and b with 11 nor the order of the log lines would be certain.
  d->waitForDrains();
  ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"b"})").status, 200);
  d->waitForDrains();

  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 10);
  EXPECT_EQ(d->slotsSnapshot().at("b").assignedIssue, 11);
  EXPECT_EQ(queuedIssues(*d), std::vector<int64_t>{12});
  EXPECT_EQ(intentsAt("http://a"), std::vector<std::string>{"do 10"});
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: slot a marked free",
                        "dispatcher: queue drain: assigned issue=10 repo=o/r to slot=a",
                        "dispatcher: slot b marked free",
                        "dispatcher: queue drain: assigned issue=11 repo=o/r to slot=b"}));
  EXPECT_EQ(comments(),
            (std::vector<PostedComment>{{"/api/v1/repos/o/r/issues/10/comments", "tok-a",
                                         "Picked up by **a** — I'll get started on: do 10"},
                                        {"/api/v1/repos/o/r/issues/11/comments", "dispatcher-token",
                                         "Picked up by **b** — I'll get started on: do 11"}}));
}

TEST_F(QueueDrainTest, AFailedDrainPutsTheEntryBackInFrontAndWritesNothing) {
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
  auto d = busyWithQueue(stateFile);
  // The address of a now answers with another name, so the drain fails at the identity check,
  // before anything is delivered.
  network->addSlot("http://a", "imposter");
  ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})").status, 200);
  // Freeing the slot saves the state and starts a drain that fails too. Both must be over before
  // the inode is read, so that only the explicit drain below could change it.
  d->waitForDrains();
  struct stat before {};
  ASSERT_EQ(::stat(stateFile.c_str(), &before), 0);
  clearLogs();

  drain(*d);

  EXPECT_EQ(queuedIssues(*d), (std::vector<int64_t>{10, 11, 12}));
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
  EXPECT_EQ(d->slotsSnapshot().at("b").assignedIssue, 2);  // no other slot is tried
  struct stat after {};
  ASSERT_EQ(::stat(stateFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // every save replaces the file
  EXPECT_EQ(
      logs(),
      std::vector<std::string>{
          R"(dispatcher: queue drain: slot a identity check failed: identity mismatch: expected "a", got "imposter")"});
}

TEST_F(QueueDrainTest, AReservedSlotIsTakenByNoOtherDecisionAndItsIssueWaitsForTheDrain) {
  network->addSlot("http://b", "b");
  auto d = make({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}});
  network->addSlot("http://a", "a");
  wakeup(*d, comment(1, "/claude one"));   // a
  wakeup(*d, comment(2, "/claude two"));   // b
  wakeup(*d, comment(10, "/claude ten"));  // queued
  // a's next identity check blocks until the test lets it go.
  auto held = holdIdentityCheck("http://a", "a");
  ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})").status, 200);
  // The reservation is made before the identity check, so once the check has been entered the
  // assertions below cannot run too early.
  held->entered.get_future().wait();  // the drain holds a reservation on a, which reads "free"
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");

  // Another issue does not take the reserved slot: it is queued.
  wakeup(*d, comment(20, "/claude twenty"));
  // Issue 10 is missing here because the held drain has taken its entry out of the queue.
  EXPECT_EQ(queuedIssues(*d), std::vector<int64_t>{20});
  // A second drain finds no slot to take (it runs beside the first, which is held).
  d->startDrain();
  // The drained issue itself waits for the drain and then follows up on its slot.
  std::thread followUp([&] { wakeup(*d, comment(10, "/claude ten again")); });
  // The final assertions do not depend on the pause: a follow-up that arrives late finds issue 10
  // already on a and goes there just the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it reach the wait
  held->release.set_value();
  followUp.join();
  d->waitForDrains();

  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 10);
  // One drain takes one request and a is busy again, so 20 stays queued.
  EXPECT_EQ(queuedIssues(*d), std::vector<int64_t>{20});
  EXPECT_EQ(intentsAt("http://a"), (std::vector<std::string>{"one", "ten", "ten again"}));
  EXPECT_EQ(intentsAt("http://b"), std::vector<std::string>{"two"});
}

TEST_F(QueueDrainTest, StopFreesAnUnreachableSlotWritesStateAndDrains) {
  TempDir dir;
  auto d = busyWithQueue(dir.file("state.json"));
  // Only the wakeup path is off. The identity check still passes, so the drain fails in the
  // delivery and takes the other failure path, the one that has already marked the slot as being
  // delivered to.
  network->off("http://a/wakeup");
  wakeup(*d, comment(1, "/claude stop"));
  d->waitForDrains();

  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          R"(dispatcher: stop signal to slot a failed: Post "http://a/wakeup": Couldn't connect to server)",
          "dispatcher: slot a marked free after stop",
          R"(dispatcher: queue drain: slot a unreachable: Post "http://a/wakeup": Couldn't connect to server)"}));
  // The saved file must show the slot as free after the failed delivery, not as left in the middle
  // of one.
  EXPECT_NE(readText(dir.file("state.json")).find(R"("a": {
      "status": "free")"),
            std::string::npos);
  EXPECT_EQ(queuedIssues(*d), (std::vector<int64_t>{10, 11, 12}));
}

TEST_F(QueueDrainTest, AClosedPullRequestStopsOnlyTheSlotAssignedToItsNumber) {
  network->addSlot("http://a", "a");
  network->addSlot("http://b", "b");
  auto d = make({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}});
  wakeup(*d, comment(12, "/claude feature"));  // a, which then opens PR 17
  // Slot a is now linked to 17 as the pull request it opened while still assigned to 12, and b is
  // about to be assigned to 17 itself. Closing 17 must tell the two apart.
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"slot":"a","pr":17})").status, 200);
  wakeup(*d, comment(17, "/claude review fixes"));  // b: a is busy
  network->clearRequests();
  clearLogs();

  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "o/r";
  closed.issue = 17;
  closed.status = "merged";
  wakeup(*d, closed);
  d->waitForDrains();

  // The slot gets the stop event, not the pull_request_closed event that caused it.
  EXPECT_EQ(network->bodiesTo("http://b/wakeup"),
            std::vector<std::string>{R"({"event":"stop","issue":17,"repo":"o/r"})"});
  EXPECT_EQ(d->slotsSnapshot().at("a").assignedIssue, 12);
  EXPECT_EQ(d->slotsSnapshot().at("a").openedPr, 17);
  EXPECT_EQ(d->slotsSnapshot().at("b").status, "free");
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "dispatcher: PR#17 merged in repo=o/r — stopping any assigned slot",
                        "dispatcher: slot b marked free after stop"}));
  EXPECT_TRUE(comments().empty());
}

}  // namespace
}  // namespace vorna::dispatcher::testing
