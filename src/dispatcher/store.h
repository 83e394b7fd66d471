#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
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

// What the dispatcher keeps across restarts. The JSON state file is the first backend and
// the default; a journal or a shared store plugs in here.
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
};

// The JSON state file at `path`, written whole through a synced temporary file and a rename,
// owner-only; an unreadable or corrupt file is moved aside at load ("<path>.corrupt-<UTC>").
std::unique_ptr<Store> jsonStateFile(std::string path, std::function<Timestamp()> now,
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
  bool enabled() const { return store_ != nullptr; }

 private:
  const std::unique_ptr<Store> store_;
  std::mutex saveMu_;
  uint64_t taken_ = 0;    // numbers the snapshots (table lock)
  uint64_t written_ = 0;  // the newest snapshot written (saveMu_)
  std::atomic<bool> refused_{false};
};

}  // namespace vorna::dispatcher
