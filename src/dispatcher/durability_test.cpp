// What the state file holds while work is under way: never less than what was acknowledged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher::testing {
namespace {

class DurabilityTest : public DispatcherTest {
 protected:
  DispatcherState onDisk() const { return decodeDispatcherState(readText(stateFile)); }
  static std::vector<int64_t> queued(const DispatcherState& state) {
    std::vector<int64_t> out;
    for (const auto& work : state.queue) out.push_back(work.evt.issue);
    return out;
  }

  TempDir dir;
  const std::string stateFile = dir.file("state.json");
};

TEST_F(DurabilityTest, AnAssignmentIsOnDiskBeforeTheSlotIsAskedToStartAndUndoneWhenItFails) {
  struct Case {
    const char* route;
    int wakeupStatus;
  };
  for (const Case c :
       {Case{"free slot", 200}, Case{"free slot", 503}, Case{"queue drain", 200},
        Case{"queue drain", 503}, Case{"bound room", 200}, Case{"bound room", 503}}) {
    SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.wakeupStatus));
    ::unlink(stateFile.c_str());
    network->clearRequests();
    network->addSlot("http://a", "a");
    network->addSlot("http://b", "b");
    DispatcherConfig config =
        configFor({{"a", "http://a", "", "!room:hs"}, {"b", "http://b", "", ""}}, stateFile);
    config.roomBoundMatrix = true;
    auto d = make(std::move(config));
    wakeup(*d, comment(1, "/claude one"));  // a
    wakeup(*d, comment(2, "/claude two"));  // b
    if (std::string(c.route) == "queue drain") wakeup(*d, comment(7, "/claude seven"));

    // What the file says about a while a's listener is being asked to start.
    std::optional<SlotState> seen;
    network->on("http://a/wakeup", [&](const net::HttpRequest&) {
      seen = onDisk().slots.at("a");
      return net::HttpResponse{c.wakeupStatus, {}, "busy elsewhere\n"};
    });
    ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})").status, 200);
    d->waitForDrains();
    const std::string route = c.route;
    int64_t issue = 7;
    if (route == "free slot") {
      wakeup(*d, comment(7, "/claude seven"));
    } else if (route == "bound room") {
      d->onMatrixMessage("!room:hs", "@ann:hs", "!claude seven");
      issue = 0;
    }

    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->status, "busy");
    EXPECT_EQ(seen->assignedIssue, issue);
    const DispatcherState after = onDisk();
    if (c.wakeupStatus == 200) {
      EXPECT_EQ(after.slots.at("a").status, "busy");
      EXPECT_EQ(after.slots.at("a").assignedIssue, issue);
      EXPECT_TRUE(after.queue.empty());
    } else {
      // Undone and saved again; a request the slot never took waits in the queue (chat
      // requests for a bound room are dropped, as before).
      EXPECT_EQ(after.slots.at("a").status, "free");
      EXPECT_EQ(queued(after),
                route == "bound room" ? std::vector<int64_t>{} : std::vector<int64_t>{7});
      EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
    }
    network->off("http://a");
  }
}

TEST_F(DurabilityTest, AnEntryADrainHasTakenStaysAtTheFrontOfTheSavedQueue) {
  network->addSlot("http://a", "a");
  network->addSlot("http://b", "b");
  auto d = make({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}}, stateFile);
  wakeup(*d, comment(1, "/claude one"));    // a
  wakeup(*d, comment(2, "/claude two"));    // b
  wakeup(*d, comment(10, "/claude ten"));   // queued
  wakeup(*d, comment(11, "/claude more"));  // queued
  auto held = holdIdentityCheck("http://a", "a");
  ASSERT_EQ(call(*d, "POST", "/slot/free", R"({"slot":"a"})").status, 200);
  held->entered.get_future().wait();  // the drain has taken issue 10 and checks a

  // Saves made meanwhile keep the entry where it was.
  wakeup(*d, comment(20, "/claude twenty"));
  EXPECT_EQ(queued(onDisk()), (std::vector<int64_t>{10, 11, 20}));
  EXPECT_EQ(onDisk().slots.at("a").status, "free");
  ASSERT_EQ(call(*d, "POST", "/slot/opened-pr", R"({"slot":"b","pr":30})").status, 200);
  EXPECT_EQ(queued(onDisk()), (std::vector<int64_t>{10, 11, 20}));

  held->release.set_value();
  d->waitForDrains();
  const DispatcherState after = onDisk();
  EXPECT_EQ(after.slots.at("a").assignedIssue, 10);
  EXPECT_EQ(queued(after), (std::vector<int64_t>{11, 20}));
}

}  // namespace
}  // namespace vorna::dispatcher::testing
