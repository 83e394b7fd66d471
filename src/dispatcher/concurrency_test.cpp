#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher::testing {
namespace {

// The outcome lines of issue-comment routing: exactly one per request.
bool isOutcome(const std::string& line) {
  // A line counts only if it starts with one of these, so a reworded log message in the dispatcher
  // breaks the count below.
  for (const char* prefix :
       {"dispatcher: assigned issue=", "dispatcher: routed follow-up for issue=",
        "dispatcher: routed PR follow-up for issue=", "dispatcher: queued issue=",
        "dispatcher: updated queued intent for issue=", "dispatcher: queue full ("}) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class ConcurrencyTest : public DispatcherTest {};

TEST_F(ConcurrencyTest, ConcurrentRequestsReleasesAndDrainsKeepTheTableConsistent) {
  TempDir dir;
  std::vector<SlotConfig> configs;
  for (int i = 0; i < 5; ++i) {
    std::string name = "s" + std::to_string(i);
    network->addSlot("http://" + name, name);
    configs.push_back({name, "http://" + name, "", ""});
  }
  auto d = make(configs, dir.file("state.json"));

  constexpr int kThreads = 6;
  constexpr int kRequestsPerThread = 60;
  std::atomic<int> requests{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (int i = 0; i < kRequestsPerThread; ++i) {
        switch (random() % 4) {
          case 0:
          case 1: {
            int64_t issue = 1 + random() % 40;
            WakeupEvent evt = comment(issue, "/claude step " + std::to_string(i));
            ASSERT_EQ(call(*d, "POST", "/wakeup", encodeWakeupEvent(evt)), Reply{});
            ++requests;
            break;
          }
          case 2:
            call(*d, "POST", "/slot/free",
                 R"({"slot":"s)" + std::to_string(random() % 5) + R"("})");
            break;
          default:
            d->startDrain();
            call(*d, "GET", "/slots");
            call(*d, "GET", "/queue");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  d->waitForDrains();

  int outcomes = 0;
  for (const auto& line : logs()) outcomes += isOutcome(line) ? 1 : 0;
  EXPECT_EQ(outcomes, requests.load());

  std::set<int64_t> busy;
  for (const auto& [name, slot] : d->slotsSnapshot()) {
    if (slot.status != "busy") continue;
    EXPECT_TRUE(busy.insert(slot.assignedIssue).second) << "two slots on " << slot.assignedIssue;
  }
  std::set<int64_t> queued;
  for (const auto& work : d->queueSnapshot()) {
    EXPECT_TRUE(queued.insert(work.evt.issue).second) << "queued twice: " << work.evt.issue;
    EXPECT_FALSE(busy.contains(work.evt.issue)) << "queued and assigned: " << work.evt.issue;
  }
  // The state file holds the final state.
  DispatcherState saved = decodeDispatcherState(readText(dir.file("state.json")));
  EXPECT_EQ(saved.queue, d->queueSnapshot());
  for (const auto& [name, slot] : d->slotsSnapshot()) {
    EXPECT_EQ(saved.slots.at(name).status, slot.status);
    EXPECT_EQ(saved.slots.at(name).assignedIssue, slot.assignedIssue);
  }
}

TEST_F(ConcurrencyTest, BeyondTheRoutingBoundRequestsForTheTableAre503AndOthersAreAnswered) {
  network->addSlot("http://s0", "s0");
  routingBound = 1;
  auto d = make({{"s0", "http://s0", "", ""}});
  auto held = holdIdentityCheck("http://s0", "s0");
  std::thread first([&] {
    EXPECT_EQ(call(*d, "POST", "/wakeup", encodeWakeupEvent(comment(1, "/claude a"))).status, 200);
  });
  held->entered.get_future().wait();  // the first request holds the table

  // Through the server's routes, as a client sees it.
  const net::Router router = d->Router();
  auto serve = [&](const std::string& method, const std::string& path, std::string body) {
    net::ServerRequest request;
    request.method = method;
    request.path = request.target = path;
    request.body = std::move(body);
    return router.serve(request);
  };
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/wakeup", encodeWakeupEvent(comment(2, "/claude b"))},
           {"/slot/opened-pr", R"({"slot":"s0","pr":3})"},
           {"/slot/free", R"({"slot":"s0"})"}}) {
    SCOPED_TRACE(path);
    const net::ServerResponse reply = serve("POST", path, body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "too many requests waiting for the slot table\n");
    EXPECT_EQ(net::headerValue(reply.headers, "Retry-After"), "5");
  }
  EXPECT_EQ(serve("GET", "/healthz", "").status, 200);
  // What does not wait for the table is answered all the same; the status reads show it as
  // it was before the decision in progress.
  const Reply slots = call(*d, "GET", "/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(parseJson(slots.body)["slots"]["s0"]["status"], "free") << slots.body;
  EXPECT_EQ(call(*d, "GET", "/queue").body, "[]\n");
  WakeupEvent ci;
  ci.event = "action_run";
  ci.repo = "o/r";
  EXPECT_EQ(call(*d, "POST", "/wakeup", encodeWakeupEvent(ci)), Reply{});
  EXPECT_EQ(call(*d, "GET", "/wakeup", "").status, 405);

  held->release.set_value();
  first.join();
  // Once the decision is made, the reads show it.
  EXPECT_EQ(parseJson(call(*d, "GET", "/slots").body)["slots"]["s0"]["assigned_issue"], 1);
  std::vector<std::string> burst;
  for (const std::string& line : logs()) {
    if (line.find("slot table") != std::string::npos) burst.push_back(line);
  }
  EXPECT_EQ(burst, (std::vector<std::string>{
                       "dispatcher: 1 requests are waiting for the slot table; refusing more with "
                       "503 until the backlog drains",
                       "dispatcher: slot table backlog drained; 3 requests were refused"}));
}

}  // namespace
}  // namespace vorna::dispatcher::testing
