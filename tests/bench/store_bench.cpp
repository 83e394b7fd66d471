// Latency of a fenced save of the dispatcher's table and queue (lock the leader row, check the
// epoch, replace the slot and queue rows, commit) against a throw-away PostgreSQL server on
// loopback TCP, with the server's default durability and with fsync and synchronous commits off.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/dispatcher_tables.h"
#include "store/leader.h"
#include "store/schema.h"
#include "support/postgres_server.h"

namespace {

using namespace vorna;
using Clock = std::chrono::steady_clock;

dispatcher::DispatcherState sampleState(int round) {
  dispatcher::DispatcherState state;
  for (int n = 0; n < 5; ++n) {
    dispatcher::SlotState& slot = state.slots["s" + std::to_string(n)];
    slot.status = n % 2 ? "busy" : "free";
    slot.assignedIssue = n % 2 ? round + n : 0;
    slot.assignedRepo = n % 2 ? "bench/app" : "";
    slot.assignedAt = localNow();
  }
  for (int n = 0; n < 10; ++n) {
    WakeupEvent evt;
    evt.event = "issue_comment";
    evt.repo = "bench/app";
    evt.issue = 100 + n;
    evt.user = "someone";
    evt.comment = "/claude fix the flaky test number " + std::to_string(n);
    state.queue.push_back({evt, "fix the flaky test number " + std::to_string(n)});
  }
  return state;
}

void run(const char* label, bool durable, int rounds) {
  vorna::testing::PostgresServer server({.tcp = true, .durable = durable});
  store::Connection db(server.tcpTarget());
  store::migrate(db);
  store::LeaderLease lease({"bench/app", "bench", "http://bench", std::chrono::seconds(30)});
  if (!lease.step(db)) throw std::runtime_error("not elected");
  std::vector<double> ms;
  ms.reserve(rounds);
  for (int i = 0; i < rounds + 100; ++i) {
    const dispatcher::DispatcherState state = sampleState(i);
    const auto start = Clock::now();
    lease.fencedTransaction(db, [&] { store::saveDispatcherState(db, "bench/app", state); });
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 100) ms.push_back(took);  // the first hundred warm up
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s p50 %6.2f ms  p99 %6.2f ms  (%d saves; goal p50 under 5 ms)\n", label,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  try {
    run("fenced save, 5 slots + 10 queued, durable", true, rounds);
    run("fenced save, 5 slots + 10 queued, no fsync", false, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
