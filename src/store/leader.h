#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/postgres.h"

namespace vorna::store {

// The leaf message of the error a fenced transaction raises when this process no longer holds
// the leader row with its epoch: it must stop acting as the leader at once. Test with isDeposed.
inline constexpr std::string_view kNotLeader = "this process is no longer the leader";
bool isDeposed(const std::exception& e);

// Who leads a repository, as the leader row says.
struct LeaderRow {
  std::string holder;
  std::string url;
  int64_t epoch = 0;
  bool current = false;  // the lease has not expired on the database's clock
};
std::optional<LeaderRow> currentLeader(Connection& db, const std::string& repo);

// What a state change must prove before it is written: this holder, this epoch, this repository.
struct Fence {
  std::string repo;
  std::string holder;
  int64_t epoch = 0;
};

// Runs fn in one transaction that first locks the repository's leader row and checks that the
// fence still holds it with an unexpired lease; otherwise nothing is written and the error
// wraps kNotLeader. A rival's takeover waits for the row lock, so a write that passed the check
// commits before any new epoch exists.
void fencedTransaction(Connection& db, const Fence& fence, const std::function<void()>& fn);

// One process's part in the election for one repository's leader row. The lease's expiry is
// set and compared on the database's clock only; each new election takes a fresh epoch from a
// sequence, so epochs only grow. step() is called every renewInterval(), a third of the lease,
// so two renewals may fail before it runs out.
class LeaderLease {
 public:
  struct Options {
    std::string repo;
    std::string holder;  // unique per process (host, pid and a random part)
    std::string url;     // where followers reach this process while it leads
    std::chrono::milliseconds ttl{15000};
  };
  explicit LeaderLease(Options options);

  // While leading: renews the lease, or finds it lost. While following: takes the row when it
  // is missing, expired or still its own (a new epoch). Returns the epoch held afterwards, or
  // nullopt. Any error (a lost connection) ends the leadership before it propagates: a leader that
  // cannot renew stops.
  std::optional<int64_t> step(Connection& db);

  // After a failed step (a lost connection, once reconnected): renews `held` if its lease is
  // still current, else as step(). Returns the epoch held afterwards, or nullopt.
  std::optional<int64_t> resume(Connection& db, int64_t held);

  // The epoch this process leads with, or nullopt.
  std::optional<int64_t> epoch() const;
  std::chrono::milliseconds renewInterval() const { return options_.ttl / 3; }
  std::chrono::milliseconds ttl() const { return options_.ttl; }
  const Options& options() const { return options_; }

  // A fenced transaction with the current epoch; a refusal ends the leadership before it is
  // rethrown, so the process steps down on its first refused write.
  void fencedTransaction(Connection& db, const std::function<void()>& fn);

  // Gives the row up (a clean shutdown), so a follower need not wait for the expiry.
  void resign(Connection& db);

 private:
  Options options_;
  std::atomic<int64_t> epoch_{0};  // 0: not leading; the sequence starts at 1
};

}  // namespace vorna::store
