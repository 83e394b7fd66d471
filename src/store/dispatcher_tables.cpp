/*
 * Turns a dispatcher state into table rows and back, for one repository per call. A save first
 * builds two JSON arrays in memory, then replaces the slot rows and after them the queue rows,
 * with a delete and an insert for each table. A load reads the slots row by row, but has the
 * database join the queue into one JSON text for the state decoder. Neither function opens a
 * transaction, so a caller that wants the four statements to take effect together must wrap the
 * save in one.
 */
#include "store/dispatcher_tables.h"

#include "base/json.h"
#include "base/rfc3339.h"

namespace vorna::store {

using dispatcher::DispatcherState;

// Each table is written with one statement over a JSON array, whatever its size: a save costs
// the same few round trips with two slots or forty.
void saveDispatcherState(Connection& db, const std::string& repo, const DispatcherState& state) {
  JsonMap slots = JsonMap::array();
  for (const auto& [name, slot] : state.slots) {
    // These keys must match the column names in the json_to_recordset list below: PostgreSQL
    // ignores a key with no column there and fills a column with no key with NULL.
    slots.push_back({{"name", name},
                     {"status", slot.status},
                     {"assigned_issue", slot.assignedIssue},
                     {"assigned_repo", slot.assignedRepo},
                     {"assigned_at", formatRfc3339(slot.assignedAt)},
                     {"opened_pr", slot.openedPr},
                     {"delivery_pending", slot.deliveryPending}});
  }
  JsonRecord queue = JsonRecord::array();
  for (const dispatcher::QueuedWork& work : state.queue) {
    queue.push_back(dispatcher::queuedWorkJson(work));
  }
  // Deleting first removes slots that are no longer in the state. With an empty array the insert
  // adds nothing, and the repository ends up with no slot rows.
  db.exec("DELETE FROM vorna_slot WHERE repo = $1", {repo});
  db.exec(
      "INSERT INTO vorna_slot (repo, name, status, assigned_issue, assigned_repo, assigned_at,"
      " opened_pr, delivery_pending)"
      " SELECT $1, r.name, r.status, r.assigned_issue, r.assigned_repo, r.assigned_at,"
      " r.opened_pr, r.delivery_pending"
      " FROM json_to_recordset($2::json) AS r(name text, status text, assigned_issue bigint,"
      " assigned_repo text, assigned_at text, opened_pr bigint, delivery_pending boolean)",
      {repo, toJson(slots)});
  db.exec("DELETE FROM vorna_queue WHERE repo = $1", {repo});
  db.exec(
      "INSERT INTO vorna_queue (repo, position, work)"
      " SELECT $1, e.position, e.work"
      " FROM json_array_elements($2::json) WITH ORDINALITY AS e(work, position)",
      {repo, toJson(queue)});
}

DispatcherState loadDispatcherState(Connection& db, const std::string& repo) {
  DispatcherState state;
  Rows slots = db.exec(
      "SELECT name, status, assigned_issue, assigned_repo, assigned_at, opened_pr,"
      " delivery_pending FROM vorna_slot WHERE repo = $1 ORDER BY name",
      {repo});
  for (std::size_t row = 0; row < slots.size(); ++row) {
    const std::string& name = slots.text(row, 0);
    // The try covers a single row, so the error can name the slot whose value did not parse.
    try {
      dispatcher::SlotState slot;
      slot.status = slots.text(row, 1);
      slot.assignedIssue = slots.integer(row, 2);
      slot.assignedRepo = slots.text(row, 3);
      slot.assignedAt = parseRfc3339(slots.text(row, 4));
      slot.openedPr = slots.integer(row, 5);
      slot.deliveryPending = slots.boolean(row, 6);
      state.slots[name] = std::move(slot);
    } catch (const std::exception& e) {
      throw wrap("loading slot " + name, e);
    }
  }
  // The queue comes back as the state file holds it, and is read by the same decoder.
  Rows queue = db.exec(
      "SELECT coalesce(json_agg(work ORDER BY position), 'null'::json) FROM vorna_queue"
      " WHERE repo = $1",
      {repo});
  try {
    // An aggregate without GROUP BY returns exactly one row, so text(0, 0) exists even for an
    // empty queue. There json_agg gives NULL, coalesce turns it into JSON null, and the decoder
    // reads {"queue":null}.
    state.queue = dispatcher::decodeDispatcherState("{\"queue\":" + queue.text(0, 0) + "}").queue;
  } catch (const std::exception& e) {
    throw wrap("loading the queue", e);
  }
  return state;
}

}  // namespace vorna::store
