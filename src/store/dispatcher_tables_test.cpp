/*
 * Checks the save and load pair against a migrated, fresh PostgreSQL database in each test. States
 * are compared through their state file encoding, so a difference counts when it shows in that
 * encoding. One test sends awkward values through a round trip; the other saves several times, to
 * show that a save replaces one repository's rows and leaves another's alone.
 */
#include "store/dispatcher_tables.h"

#include <gtest/gtest.h>

#include "base/rfc3339.h"
#include "store/schema.h"
#include "support/postgres_server.h"

namespace vorna::store {
namespace {

using dispatcher::DispatcherState;
using dispatcher::QueuedWork;

WakeupEvent event(std::string kind, std::string repo, int64_t issue) {
  WakeupEvent evt;
  evt.event = std::move(kind);
  evt.repo = std::move(repo);
  evt.issue = issue;
  return evt;
}

class DispatcherTablesTest : public vorna::testing::PostgresTest {};

TEST_F(DispatcherTablesTest, SaveThenLoadGivesBackWhatTheStateFileWouldHold) {
  Connection db(server_->freshDatabase());
  migrate(db);
  DispatcherState state;
  auto& busy = state.slots["s1"];
  busy.status = "busy";
  busy.assignedIssue = 42;
  busy.assignedRepo = "owner/app";
  // Nine fractional digits show up any rounding on the way: the save passes this time as text,
  // while a PostgreSQL timestamp keeps six.
  busy.assignedAt = parseRfc3339("2026-05-01T12:00:00.123456789+02:00");
  busy.deliveryPending = true;
  auto& free = state.slots["s2"];
  free.openedPr = 17;
  state.slots["s0"].status = "free";
  // The explicit length counts 4 + 1 + 3 characters. Without it the string would stop at the NUL
  // and hold just "with".
  const std::string nul("with\0nul", 8);
  state.queue = {
      {event("issue_comment", "owner/app", 7), "fix it"},
      {event("matrix_message", "", 0), "a 'quoted' <&> intent, Grüße, " + nul},
      {event("issue_comment", "owner/app", 9), "(no specific instructions)"},
  };
  state.queue[0].evt.title = "Title \"q\"";
  state.queue[0].evt.user = "ann";
  state.queue[0].evt.comment = "/claude fix it";
  state.queue[1].evt.user = "@bob:hs";
  state.queue[1].evt.comment = "!claude " + nul;
  state.queue[1].evt.matrixRoomId = "!room:hs";
  state.queue[1].evt.matrixSource = true;
  // The save itself checks no leadership, so a plain transaction is enough and no leader row is
  // needed.
  db.transaction([&] { saveDispatcherState(db, "owner/app", state); });
  EXPECT_EQ(dispatcher::encodeDispatcherState(loadDispatcherState(db, "owner/app")),
            dispatcher::encodeDispatcherState(state));
}

TEST_F(DispatcherTablesTest, ASaveReplacesItsRepositorysRowsOnly) {
  Connection db(server_->freshDatabase());
  migrate(db);
  DispatcherState first;
  first.slots["s1"].status = "busy";
  first.slots["s2"].status = "free";
  first.queue.push_back({event("issue_comment", "o/a", 1), "one"});
  first.queue.push_back({event("issue_comment", "o/a", 2), "two"});
  DispatcherState other;
  other.slots["x"].status = "busy";
  other.queue.push_back({event("issue_comment", "o/b", 5), "other"});
  saveDispatcherState(db, "o/a", first);
  saveDispatcherState(db, "o/b", other);

  // The second state has one slot and no queue, so s1 and both queued items of the first must
  // vanish while s2 changes from free to busy.
  DispatcherState second;
  second.slots["s2"].status = "busy";
  saveDispatcherState(db, "o/a", second);
  EXPECT_EQ(dispatcher::encodeDispatcherState(loadDispatcherState(db, "o/a")),
            dispatcher::encodeDispatcherState(second));
  EXPECT_EQ(dispatcher::encodeDispatcherState(loadDispatcherState(db, "o/b")),
            dispatcher::encodeDispatcherState(other));
  // A repository that was never saved loads as an empty state rather than as an error.
  EXPECT_EQ(dispatcher::encodeDispatcherState(loadDispatcherState(db, "o/none")),
            dispatcher::encodeDispatcherState(DispatcherState{}));
}

}  // namespace
}  // namespace vorna::store
