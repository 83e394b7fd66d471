#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/status_view.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "store/dispatcher_store.h"
#include "store/leader.h"

namespace vorna::metrics {
class Registry;
}

namespace vorna::store {

// The header a replica puts on a request it passes to the leader. A request that carries it is
// never passed on again (a replica that is not the leader answers it 503), and the leader does
// not take it as coming from its own machine.
inline constexpr std::string_view kForwardedHeader = "X-Vorna-Forwarded";

// A process id for the leader row and the replica table: host name, pid and a random part.
std::string newHolderId();

struct ReplicaOptions {
  std::string target;   // libpq connection string or URL
  std::string repo;     // one leader per repository
  std::string holder;   // newHolderId()
  std::string url;      // where the other replicas reach this process (requests passed on)
  std::string selfUrl;  // what slots and the relay are given (may name a service in front)
  std::chrono::milliseconds ttl{10000};
  // The followers' views: the configured slots (the store keeps no configuration), the queue's
  // capacity, links to the forge.
  std::vector<dispatcher::SlotConfig> slots;
  std::size_t queueLimit = dispatcher::kQueueLimit;
  std::chrono::seconds taskDeadline{0};
  std::string forgeWebUrl;
  std::string dispatchSecret;  // a loopback /broadcast is passed on signed with it
  // Requests passed to the leader go through it (bounded time-out).
  std::shared_ptr<net::HttpDoer> forwardClient;
  std::shared_ptr<metrics::Registry> metrics;  // the process's families; /metrics writes them
  std::function<Timestamp()> now;
  std::function<void(const std::string&)> log;
};

// What a leader does beyond routing: given each term (an election won), taken back when it
// ends. Called from the replica's own thread, one call at a time.
class LeaderDuties {
 public:
  virtual ~LeaderDuties() = default;
  // The term's dispatcher around its fenced store; `epoch` is the term's.
  virtual std::shared_ptr<dispatcher::Dispatcher> newTerm(std::unique_ptr<dispatcher::Store> store,
                                                          int64_t epoch) = 0;
  // The relay registration (and its refresh); throws on failure, tried again while it leads.
  virtual void registerWithRelay() = 0;
  // The chat loop and the reconciliation, routing into the term's dispatcher.
  virtual void startLoops(const std::shared_ptr<dispatcher::Dispatcher>& dispatcher) = 0;
  // Ends the chat loop, the reconciliation and the registration's refresh.
  virtual void endTerm() = 0;
  // Withdraws the relay registration (failures are logged).
  virtual void withdraw() = 0;
};

// One dispatcher process among several on one PostgreSQL database: it takes part in the
// election for the repository's leader row, and while it leads it routes with a dispatcher of
// the term (restored from the store, every save fenced by the term's epoch), registered with
// the relay and running the chat loop and the queue drains. Otherwise it follows: it answers
// the reading endpoints from the store and passes the work-bearing ones to the leader.
//
// Two threads of its own: the lease (renewal every third of the TTL, the heartbeat, the view
// of the leader and the replicas; reconnects with back-off, and a leader that could not renew
// for about its TTL stops leading) and the duties (takeover and stepping down, which may wait
// for slots, so that renewals never wait for them). A save refused by the store (a deposed
// leader's) ends the term at once: from that moment requests are passed on.
class Replica {
 public:
  // Connects and migrates the schema; throws vorna::Error ("opening the store: ...").
  Replica(ReplicaOptions options, LeaderDuties& duties);
  // stop().
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  // The schema version the database had before this process migrated it (0: empty).
  int migratedFrom() const { return migratedFrom_; }

  // Starts the two threads.
  void start();
  // Steps down if it leads (the chat loop and the refresh end, the relay registration is
  // withdrawn, the drains end), resigns the lease so another replica takes over at once,
  // removes this replica's row, and joins the threads. Idempotent.
  void stop();

  // The endpoints: the term's dispatcher's while leading, the follower's answers otherwise.
  net::Router router();

  // The epoch this process leads with, or 0.
  int64_t leadingEpoch() const;
  // The lease thread reached the database within the last TTL.
  bool storeReachable() const;
  // The leader, its epoch and the replicas, as last read (the status views' part).
  dispatcher::LeadershipStatus leadership() const;

 private:
  struct Term {
    int64_t epoch = 0;
    std::shared_ptr<dispatcher::Dispatcher> dispatcher;
    net::Router router;
    bool registered = false;
  };
  struct Cluster {
    std::optional<LeaderRow> leader;
    std::string leaderSelfUrl;
    std::vector<dispatcher::ReplicaStatus> replicas;
  };

  void leaseLoop();
  void dutyLoop();
  // The lease thread's one round; returns the epoch held.
  std::optional<int64_t> leaseStep(std::optional<int64_t> resumeEpoch);
  void takeOver(int64_t epoch);
  void stepDown(const std::string& reason, bool clean);
  void refused(int64_t epoch);  // a save of that term's was refused
  std::shared_ptr<Term> serving() const;

  net::ServerResponse follow(const net::ServerRequest& request);
  net::ServerResponse passToLeader(const net::ServerRequest& request);
  net::ServerResponse lead(const std::shared_ptr<Term>& term, const net::ServerRequest& request);
  // What the store holds, with the configured slots, and the leader's decisions (read at most
  // once a second; throws when it cannot be read).
  struct Stored {
    dispatcher::DispatcherState table;
    std::vector<dispatcher::DecisionRecord> decisions;  // newest first
    dispatcher::RoutingSettings settings;
  };
  Stored stored();
  dispatcher::StatusView followerStatus();

  const ReplicaOptions options_;
  LeaderDuties& duties_;
  std::unique_ptr<Connection> leaseDb_;        // the lease thread's
  std::shared_ptr<SharedConnection> storeDb_;  // the terms' saves and the takeover's load
  std::shared_ptr<SharedConnection> readDb_;   // the followers' reads
  LeaderLease lease_;
  int migratedFrom_ = 0;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopDuties_ = false;
  bool stopLease_ = false;
  bool wake_ = false;               // a refusal: the lease thread steps at once
  std::optional<int64_t> elected_;  // what the lease thread found last
  int64_t endedEpoch_ = 0;          // the newest epoch whose term ended here (never led with again)
  std::chrono::steady_clock::time_point leaseValidUntil_{};
  std::chrono::steady_clock::time_point lastContact_{};
  bool contacted_ = false;
  bool storeAway_ = false;  // the lease thread's last call to the database failed
  Cluster cluster_;
  bool registrationOut_ = false;  // a registration made by a past term may still be at the relay

  mutable std::mutex servingMu_;
  std::shared_ptr<Term> serving_;  // what the router sends requests to; null: following
  std::shared_ptr<Term> term_;     // the duty thread's

  std::atomic<int> forwarding_{0};  // requests being passed to the leader

  std::mutex readMu_;
  std::optional<Stored> stored_;
  std::optional<std::string> storedFailure_;
  std::chrono::steady_clock::time_point storedAt_{};

  const std::shared_ptr<std::atomic<int64_t>> epochGauge_ =
      std::make_shared<std::atomic<int64_t>>(0);

  std::thread leaseThread_;
  std::thread dutyThread_;
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace vorna::store
