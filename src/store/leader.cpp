#include "store/leader.h"

#include <memory>

namespace vorna::store {
namespace {

Error deposed(const Fence& fence, const std::string& now) {
  return Error("fenced write refused: epoch " + std::to_string(fence.epoch) + " of " + fence.repo +
                   " is no longer the leader (" + now + ")",
               std::make_shared<Error>(std::string(kNotLeader)));
}

}  // namespace

bool isDeposed(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error != nullptr && error->wraps(kNotLeader);
}

std::optional<LeaderRow> currentLeader(Connection& db, const std::string& repo) {
  Rows rows = db.exec(
      "SELECT holder, url, epoch, expires_at > clock_timestamp() FROM vorna_leader"
      " WHERE repo = $1",
      {repo});
  if (rows.empty()) return std::nullopt;
  return LeaderRow{rows.text(0, 0), rows.text(0, 1), rows.integer(0, 2), rows.boolean(0, 3)};
}

void fencedTransaction(Connection& db, const Fence& fence, const std::function<void()>& fn) {
  db.transaction([&] {
    Rows rows = db.exec(
        "SELECT holder, epoch, expires_at > clock_timestamp() FROM vorna_leader"
        " WHERE repo = $1 FOR UPDATE",
        {fence.repo});
    if (rows.empty()) throw deposed(fence, "no leader row");
    if (rows.text(0, 0) != fence.holder || rows.integer(0, 1) != fence.epoch) {
      throw deposed(fence, "leader now: epoch " + rows.text(0, 1));
    }
    if (!rows.boolean(0, 2)) throw deposed(fence, "its lease expired");
    fn();
  });
}

LeaderLease::LeaderLease(Options options) : options_(std::move(options)) {}

std::optional<int64_t> LeaderLease::epoch() const {
  const int64_t held = epoch_.load();
  if (held == 0) return std::nullopt;
  return held;
}

std::optional<int64_t> LeaderLease::step(Connection& db) {
  const std::string ttl = std::to_string(options_.ttl.count());
  try {
    if (int64_t held = epoch_.load(); held != 0) {
      Rows renewed = db.exec(
          "UPDATE vorna_leader"
          " SET expires_at = clock_timestamp() + $4::bigint * interval '1 millisecond'"
          " WHERE repo = $1 AND holder = $2 AND epoch = $3::bigint"
          " AND expires_at > clock_timestamp() RETURNING epoch",
          {options_.repo, options_.holder, std::to_string(held), ttl});
      if (!renewed.empty()) return held;
      epoch_.store(0);
    }
    // A sequence value is drawn even when the row is not taken; epochs may skip numbers. The
    // holder's own row is taken back at once with a new epoch (after a renewal it could not
    // confirm, say): its writes under the old epoch are refused all the same, and nobody waits
    // for a lease that no other process could take.
    Rows taken = db.exec(
        "INSERT INTO vorna_leader AS l (repo, holder, url, epoch, elected_at, expires_at)"
        " VALUES ($1, $2, $3, nextval('vorna_leader_epoch'), clock_timestamp(),"
        " clock_timestamp() + $4::bigint * interval '1 millisecond')"
        " ON CONFLICT (repo) DO UPDATE SET holder = excluded.holder, url = excluded.url,"
        " epoch = excluded.epoch, elected_at = excluded.elected_at,"
        " expires_at = excluded.expires_at"
        " WHERE l.expires_at <= clock_timestamp() OR l.holder = excluded.holder"
        " RETURNING epoch",
        {options_.repo, options_.holder, options_.url, ttl});
    if (taken.empty()) return std::nullopt;
    epoch_.store(taken.integer(0, 0));
    return epoch();
  } catch (...) {
    epoch_.store(0);
    throw;
  }
}

std::optional<int64_t> LeaderLease::resume(Connection& db, int64_t held) {
  // A renewal whose answer was lost may be sent again: it only moves this epoch's expiry, and
  // only while the lease is still current.
  epoch_.store(held);
  return step(db);
}

void LeaderLease::fencedTransaction(Connection& db, const std::function<void()>& fn) {
  const int64_t held = epoch_.load();
  const Fence fence{options_.repo, options_.holder, held};
  if (held == 0) throw deposed(fence, "not elected");
  try {
    store::fencedTransaction(db, fence, fn);
  } catch (const std::exception& e) {
    // Only this epoch's leadership ends: a newer one won meanwhile by step() stays.
    if (int64_t expected = held; isDeposed(e)) epoch_.compare_exchange_strong(expected, 0);
    throw;
  }
}

void LeaderLease::resign(Connection& db) {
  const int64_t held = epoch_.exchange(0);
  if (held == 0) return;
  db.exec(
      "UPDATE vorna_leader SET expires_at = clock_timestamp()"
      " WHERE repo = $1 AND holder = $2 AND epoch = $3::bigint",
      {options_.repo, options_.holder, std::to_string(held)});
}

}  // namespace vorna::store
