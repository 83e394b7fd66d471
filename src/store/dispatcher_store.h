#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dispatcher/state_json.h"
#include "dispatcher/store.h"
#include "store/leader.h"
#include "store/postgres.h"

namespace vorna::store {

// One connection shared by several threads, one at a time.
class SharedConnection {
 public:
  explicit SharedConnection(const std::string& target) : db_(target) {}

  // Runs fn with the connection to itself; a connection found broken is opened again first.
  template <typename Fn>
  auto with(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (db_.broken()) db_.reconnect();
    return fn(db_);
  }

  // As with(), for a read only: one that finds the connection lost (an idle one the server
  // ended, say) is run once more on a connection opened again.
  template <typename Fn>
  auto read(Fn&& fn) {
    std::lock_guard lock(mu_);
    if (db_.broken()) db_.reconnect();
    try {
      return fn(db_);
    } catch (const std::exception& e) {
      if (!isConnectionLost(e)) throw;
    }
    db_.reconnect();
    return fn(db_);
  }

 private:
  std::mutex mu_;
  Connection db_;
};

// The dispatcher's store on PostgreSQL for one term of leadership: `loaded` is what the term
// starts from (read when it was elected); every save replaces the repository's table and queue
// in a transaction fenced by `fence`. A save refused because the term is over calls `deposed`
// and throws an error wrapping dispatcher::kSaveRefused, and so does one that cannot reach the
// database after one reconnection; any other failure is logged and returns false, as a state
// file's would. The triggers, the reconcile cursor, the decisions, the waiting times and the
// routing settings are kept too (their writes fenced the same way; a failure is logged).
std::unique_ptr<dispatcher::Store> termStore(std::shared_ptr<SharedConnection> db, Fence fence,
                                             dispatcher::DispatcherState loaded,
                                             std::function<void(const std::string&)> log,
                                             std::function<void()> deposed);

// The routing settings kept for `repo`; nullopt when none were saved. Throws vorna::Error.
std::optional<dispatcher::RoutingSettings> storedSettings(Connection& db, const std::string& repo);

// The triggers kept for `repo` that `query` selects, oldest first. Throws vorna::Error.
std::vector<dispatcher::TriggerRecord> storedTriggers(Connection& db, const std::string& repo,
                                                      const dispatcher::TriggerQuery& query);

// The newest `limit` decisions kept for `repo`, oldest first (what a follower's status page
// shows); failures are logged and give none.
std::vector<dispatcher::DecisionRecord> storedDecisions(
    SharedConnection& db, const std::string& repo, std::size_t limit,
    const std::function<void(const std::string&)>& log);

}  // namespace vorna::store
