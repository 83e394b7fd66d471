#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/model.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher {

class RoutingCore;

// The leaf message of the error a backend's save throws when this process must not act on the
// state it holds: another process now leads the shared store, or the store cannot be reached.
// Nothing is then delivered or acknowledged on the strength of that save (the JSON state file
// never throws it: its failures are logged and the dispatcher runs on).
inline constexpr std::string_view kSaveRefused = "the store refused the save";
bool isSaveRefused(const std::exception& e);
// One trigger as the store keeps it: recorded when it is taken, before it is routed, and
// finished with its outcome once routed.
struct TriggerRecord {
  // "comment:<id>" when the forge's comment id is known (the relay passed it, or
  // reconciliation found the comment); otherwise a key of the dispatcher's own, unique per
  // trigger ("local:..."), so that two identical comments without an id stay two triggers.
  std::string key;
  TriggerSource source = TriggerSource::kRelay;
  Timestamp received;  // when the dispatcher took it
  WakeupEvent event;   // as received (the event's user as the sender named it)
  // False from the moment it is taken until its outcome is recorded: a trigger still
  // unfinished at the next start was cut short by a crash and is routed again.
  bool finished = false;
  // Set once finished.
  Timestamp decided;
  std::string decision;  // the decision's kind: "assigned", "sticky", "queued", "refused",
                         // "stopped", "dropped", "ignored", ... (see DecisionRecord)
  std::string reason;    // in plain words, as the status page shows decisions
  std::string slot;      // the slot that got the work, or empty

  bool operator==(const TriggerRecord&) const = default;
};

// The key of a trigger whose forge comment id is known: "comment:<id>".
std::string commentTriggerKey(int64_t commentId);

// Which triggers a query returns; every member left empty (0, nullopt) matches all.
struct TriggerQuery {
  std::optional<Timestamp> since;  // received at or after
  std::optional<Timestamp> until;  // received at or before
  std::string repo;                // the event's repository, exactly
  int64_t issue = 0;               // the event's issue number
  std::string user;                // the event's user, exactly
  std::string comment;             // the event's comment text, exactly
  std::size_t limit = 0;           // at most this many, the newest (0: no limit)

  // Whether `r` is one of them (the limit aside).
  bool selects(const TriggerRecord& r) const {
    if (since && r.received.at < since->at) return false;
    if (until && r.received.at > until->at) return false;
    if (!repo.empty() && r.event.repo != repo) return false;
    if (issue != 0 && r.event.issue != issue) return false;
    if (!user.empty() && r.event.user != user) return false;
    if (!comment.empty() && r.event.comment != comment) return false;
    return true;
  }
};

// What an operator switches at run time and a restart keeps: whether routing is paused.
struct RoutingSettings {
  bool paused = false;
  std::string pauseReason;  // as the operator gave it; may be empty
  Timestamp pausedAt;       // the zero time when not paused

  bool operator==(const RoutingSettings&) const = default;
};

// What the dispatcher keeps across restarts. The JSON state file is the first backend and
// the default; a journal or a shared store plugs in here.
//
// Every member may be called from any thread at the same time as the others (the backend
// serialises what needs it), also while the dispatcher holds its table lock: a backend never
// calls back into the dispatcher. The members beyond load and save have defaults that keep
// nothing, so a backend that has no room for them still works (without duplicate
// recognition, replay after a crash and history across restarts). Write failures are logged
// by the backend and never thrown (but for a save a shared store refuses: kSaveRefused): the
// dispatcher runs on with what it has in memory.
class Store {
 public:
  virtual ~Store() = default;

  // What was saved last; nullopt when there is nothing to restore (never saved, or unusable:
  // the backend logs why). Called once, before any request is served.
  virtual std::optional<DispatcherState> load() = 0;
  // Replaces what is saved by the table and the queue; false when it could not (logged: the
  // dispatcher runs on with its state in memory). Throws an error wrapping kSaveRefused when
  // the dispatcher must not act on it.
  virtual bool save(const DispatcherState& state) = 0;

  // --- Triggers ---
  // Records a trigger being taken (`finished` false), durably, before it is routed. False
  // when a trigger with the same key is already recorded, finished or not: nothing is
  // changed and the caller routes nothing (one trigger, one outcome). True when it is
  // recorded, or could not be (logged): a request is never lost to a store that failed.
  // Check and record are one step: of two calls with the same key at the same time, one
  // returns false.
  virtual bool recordTrigger(const TriggerRecord& taken) {
    (void)taken;
    return true;
  }
  // The outcome of a recorded trigger: `decided`, `decision`, `reason` and `slot` of
  // `outcome` are kept under `outcome.key`, which becomes finished. A key not recorded is
  // ignored.
  virtual void finishTrigger(const TriggerRecord& outcome) { (void)outcome; }
  // The finished trigger under `key` no longer holds its key: a later trigger with that key is
  // taken (and kept as a record of its own). For a comment the forge did not confirm (it does
  // not have it, or could not be asked), so that an event naming a comment id that is not
  // the forge's cannot keep the real comment out. A key not recorded is ignored.
  virtual void releaseTrigger(const std::string& key) { (void)key; }
  // The trigger under `key`, or nullopt (never recorded, or no longer kept).
  virtual std::optional<TriggerRecord> findTrigger(const std::string& key) {
    (void)key;
    return std::nullopt;
  }
  // The kept triggers that match, oldest first (by `received`; `limit` keeps the newest).
  virtual std::vector<TriggerRecord> triggers(const TriggerQuery& query) {
    (void)query;
    return {};
  }
  // Triggers recorded but not finished, oldest first: what a crash cut short. Called at
  // start, after load.
  virtual std::vector<TriggerRecord> unfinishedTriggers() { return {}; }

  // --- Reconciliation ---
  // Up to when the forge's comments of `repo` ("owner/name") have been read; nullopt when
  // never.
  virtual std::optional<Timestamp> reconcileCursor(const std::string& repo) {
    (void)repo;
    return std::nullopt;
  }
  virtual void setReconcileCursor(const std::string& repo, const Timestamp& at) {
    (void)repo;
    (void)at;
  }

  // --- History for the status page ---
  // A routing decision as the decision log shows it.
  virtual void recordDecision(const DecisionRecord& decision) { (void)decision; }
  // The newest `limit` decisions kept, oldest first.
  virtual std::vector<DecisionRecord> recentDecisions(std::size_t limit) {
    (void)limit;
    return {};
  }
  // When the queued request for `repo` and `issue` started waiting; nullopt: it left the
  // queue (nothing kept for it any more).
  virtual void recordWaiting(const std::string& repo, int64_t issue,
                             const std::optional<Timestamp>& since) {
    (void)repo;
    (void)issue;
    (void)since;
  }
  // The waiting times kept, by repository and issue.
  virtual std::map<std::pair<std::string, int64_t>, Timestamp> waitingTimes() { return {}; }

  // Room for what comes next; the state file keeps none of them.
  virtual void appendJournal(const std::string& kind, const std::string& text) {
    (void)kind;
    (void)text;
  }
  virtual void recordDelivery(const std::string& slot, const QueuedWork& work) {
    (void)slot;
    (void)work;
  }
  virtual void recordAcknowledgement(const std::string& repo, int64_t number) {
    (void)repo;
    (void)number;
  }

  // The routing settings, kept apart from the table and the queue. A backend without them
  // keeps nothing: load gives nullopt (not paused) and save false (the operator is told that
  // a restart forgets them).
  virtual std::optional<RoutingSettings> loadSettings() { return std::nullopt; }
  virtual bool saveSettings(const RoutingSettings& settings) {
    (void)settings;
    return false;
  }
};

// The JSON state file at `path`, written whole through a synced temporary file and a rename,
// owner-only; an unreadable or corrupt file is moved aside at load ("<path>.corrupt-<UTC>").
// Beside it, "<path>.journal" keeps the triggers, the reconcile cursors and the history (see
// trigger_journal.h for its format and bound).
// The routing settings live beside it in "<path>.settings", written and read the same way.
std::unique_ptr<Store> jsonStateFile(std::string path, std::function<Timestamp()> now,
                                     std::function<void(const std::string&)> log);
// The same files for reading only (`dispatcher history` beside a running dispatcher): nothing
// is written, moved aside or rewritten; a file that cannot be read throws vorna::Error.
std::unique_ptr<Store> jsonStateFileReader(std::string path, std::function<Timestamp()> now,
                                           std::function<void(const std::string&)> log);

// The one place of the crash-ordering rule: what is saved is never behind what a slot or a
// requester was told. New work is saved (marked "delivery pending") before the slot hears of
// it; when the delivery fails, the state put back is saved again. A request a drain has taken
// stays saved at the front of the queue until its slot is saved busy with it (the routing
// core's `persisted`). Snapshots are numbered under the table lock and written in that
// order, so the last one written is the newest and a save that returns finds its state, or a
// newer one, in the store. Lock order: the table lock may be held while the save lock is
// taken, never the other way round.
class Persistence {
 public:
  // Null: nothing is kept.
  explicit Persistence(std::unique_ptr<Store> store) : store_(std::move(store)) {}

  struct Snapshot {
    uint64_t number = 0;
    DispatcherState state;
  };
  // With the table lock held: the state as of now, numbered in the order taken.
  Snapshot take(const RoutingCore& core);
  // Writes it unless a newer one is already written. Takes the save lock. A refusal of the
  // store (kSaveRefused) is rethrown.
  void write(const Snapshot& snapshot);
  // The last write was refused by the store (and none has been taken since).
  bool refused() const { return refused_.load(); }

  // New work for a slot: `recorded` (the work marked on its slot) is written, then `deliver`
  // runs; when it throws, `undone` (the state put back, given the failure) is written and the
  // failure rethrown. When the store refuses `recorded`, the slot hears nothing: `undone` puts
  // the state back in memory and the refusal is rethrown.
  void deliverSaved(const std::function<Snapshot()>& recorded, const std::function<void()>& deliver,
                    const std::function<Snapshot(const std::exception&)>& undone);

  std::optional<DispatcherState> load() { return store_ ? store_->load() : std::nullopt; }
  std::optional<RoutingSettings> loadSettings() {
    return store_ ? store_->loadSettings() : std::nullopt;
  }
  // False when nothing keeps them (no store, or it failed: logged by the store).
  bool saveSettings(const RoutingSettings& settings) {
    return store_ && store_->saveSettings(settings);
  }
  bool enabled() const { return store_ != nullptr; }
  // The store itself, for what is kept beside the table and the queue (triggers, the
  // reconcile cursor, history); null when nothing is kept. It serialises itself.
  Store* store() const { return store_.get(); }

 private:
  const std::unique_ptr<Store> store_;
  std::mutex saveMu_;
  uint64_t taken_ = 0;    // numbers the snapshots (table lock)
  uint64_t written_ = 0;  // the newest snapshot written (saveMu_)
  std::atomic<bool> refused_{false};
};

}  // namespace vorna::dispatcher
