// Persistence: the JSON state file (written after each state change, read once at start),
// the order in which snapshots reach it, and the restore at start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "dispatcher/dispatcher_impl.h"
#include "dispatcher/slot_failure.h"
#include "dispatcher/state_json.h"
#include "dispatcher/store.h"
#include "dispatcher/trigger_journal.h"
#include "sys/files.h"

namespace vorna::dispatcher {
namespace {

using sys::fileError;
using sys::UniqueFd;

// The whole file; nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw fileError("open", path, errno);
  }
  return sys::readAll(fd.get(), path);
}

// Replaces the file at `path` by `text`: flushed before the rename and the directory after it,
// so that after a crash the file holds the old text or the new one, never an empty or partial
// one. Failures are logged after `step` ("dispatcher: save: write failed: ...").
bool replaceFile(const std::string& path, const std::string& text, std::string_view step,
                 const std::function<void(const std::string&)>& log) {
  const std::string tmp = path + ".tmp";
  try {
    writeSynced(tmp, text);
  } catch (const std::exception& e) {
    log(fmt::format("{}: write failed: {}", step, e.what()));
    return false;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    log(fmt::format("{}: rename failed: {}", step,
                    fileError("rename", tmp + " " + path, err).what()));
    return false;
  }
  try {
    syncParentDirectory(path);
  } catch (const Error& e) {
    log(fmt::format("{}: directory sync failed: {}", step, e.what()));
  }
  return true;
}

std::string encodeSettings(const RoutingSettings& settings) {
  JsonRecord out = JsonRecord::object();
  out["paused"] = settings.paused;
  out["pause_reason"] = settings.pauseReason;
  out["paused_at"] = settings.pausedAt.isZero() ? JsonRecord(nullptr)
                                                : JsonRecord(formatRfc3339(settings.pausedAt));
  return toJson(out);
}

RoutingSettings decodeSettings(const std::string& text) {
  const JsonMap value = parseJson(text);
  if (!value.is_object()) throw Error("not a JSON object");
  RoutingSettings settings;
  settings.paused = jsonBoolField(value, "paused");
  settings.pauseReason = jsonStringField(value, "pause_reason");
  if (const std::string at = jsonStringField(value, "paused_at"); !at.empty()) {
    settings.pausedAt = parseRfc3339(at);
  }
  return settings;
}

class JsonStateFile final : public Store {
 public:
  JsonStateFile(std::string path, std::function<Timestamp()> now,
                std::function<void(const std::string&)> log, TriggerJournal::Mode mode)
      : path_(std::move(path)),
        now_(std::move(now)),
        log_(std::move(log)),
        readOnly_(mode == TriggerJournal::Mode::kReadOnly),
        journal_(path_ + ".journal", now_, log_, mode) {}

  std::optional<DispatcherState> load() override {
    std::optional<std::string> text;
    try {
      text = readFile(path_);
    } catch (const Error& e) {
      if (readOnly_) throw;
      log_(fmt::format("dispatcher: load: read failed: {}{}", e.what(), moveAside(path_, now_())));
      return std::nullopt;
    }
    if (!text) return std::nullopt;
    try {
      return decodeDispatcherState(*text);
    } catch (const std::exception& e) {
      if (readOnly_) throw Error(fmt::format("reading {}: {}", path_, e.what()));
      log_(fmt::format("dispatcher: load: unmarshal failed: {}{}", e.what(),
                       moveAside(path_, now_())));
      return std::nullopt;
    }
  }

  bool save(const DispatcherState& state) override {
    if (readOnly_) return false;
    std::string text;
    try {
      text = encodeDispatcherState(state);
    } catch (const std::exception& e) {
      log_(fmt::format("dispatcher: save: marshal failed: {}", e.what()));
      return false;
    }
    return replaceFile(path_, text, "dispatcher: save", log_);
  }

  std::optional<RoutingSettings> loadSettings() override {
    const std::string path = settingsPath();
    std::optional<std::string> text;
    try {
      text = readFile(path);
    } catch (const Error& e) {
      if (readOnly_) throw;
      log_(fmt::format("dispatcher: load: settings read failed: {}{}", e.what(),
                       moveAside(path, now_())));
      return std::nullopt;
    }
    if (!text) return std::nullopt;
    try {
      return decodeSettings(*text);
    } catch (const std::exception& e) {
      if (readOnly_) throw Error(fmt::format("reading {}: {}", path, e.what()));
      log_(fmt::format("dispatcher: load: settings unmarshal failed: {}{}", e.what(),
                       moveAside(path, now_())));
      return std::nullopt;
    }
  }

  bool saveSettings(const RoutingSettings& settings) override {
    if (readOnly_) return false;
    return replaceFile(settingsPath(), encodeSettings(settings), "dispatcher: save settings", log_);
  }

  bool recordTrigger(const TriggerRecord& taken) override { return journal_.recordTrigger(taken); }
  void finishTrigger(const TriggerRecord& outcome) override { journal_.finishTrigger(outcome); }
  void releaseTrigger(const std::string& key) override { journal_.releaseTrigger(key); }
  std::optional<TriggerRecord> findTrigger(const std::string& key) override {
    return journal_.findTrigger(key);
  }
  std::vector<TriggerRecord> triggers(const TriggerQuery& query) override {
    return journal_.triggers(query);
  }
  std::vector<TriggerRecord> unfinishedTriggers() override { return journal_.unfinishedTriggers(); }
  std::optional<Timestamp> reconcileCursor(const std::string& repo) override {
    return journal_.reconcileCursor(repo);
  }
  void setReconcileCursor(const std::string& repo, const Timestamp& at) override {
    journal_.setReconcileCursor(repo, at);
  }
  void recordDecision(const DecisionRecord& decision) override {
    journal_.recordDecision(decision);
  }
  std::vector<DecisionRecord> recentDecisions(std::size_t limit) override {
    return journal_.recentDecisions(limit);
  }
  void recordWaiting(const std::string& repo, int64_t issue,
                     const std::optional<Timestamp>& since) override {
    journal_.recordWaiting(repo, issue, since);
  }
  std::map<std::pair<std::string, int64_t>, Timestamp> waitingTimes() override {
    return journal_.waitingTimes();
  }

 private:
  std::string settingsPath() const { return path_ + ".settings"; }

  const std::string path_;
  const std::function<Timestamp()> now_;
  const std::function<void(const std::string&)> log_;
  const bool readOnly_;
  TriggerJournal journal_;  // beside the state file, whose own bytes it leaves alone
};

}  // namespace

std::unique_ptr<Store> jsonStateFile(std::string path, std::function<Timestamp()> now,
                                     std::function<void(const std::string&)> log) {
  return std::make_unique<JsonStateFile>(std::move(path), std::move(now), std::move(log),
                                         TriggerJournal::Mode::kReadWrite);
}

std::unique_ptr<Store> jsonStateFileReader(std::string path, std::function<Timestamp()> now,
                                           std::function<void(const std::string&)> log) {
  return std::make_unique<JsonStateFile>(std::move(path), std::move(now), std::move(log),
                                         TriggerJournal::Mode::kReadOnly);
}

Persistence::Snapshot Persistence::take(const RoutingCore& core) {
  if (!store_) return {};
  return {++taken_, core.persisted()};
}

bool isSaveRefused(const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return error != nullptr && error->wraps(kSaveRefused);
}

void Persistence::write(const Snapshot& snapshot) {
  // One older than the store's is not written, so the last one written is the newest.
  if (!store_) return;
  std::lock_guard saveLock(saveMu_);
  if (snapshot.number <= written_) return;
  try {
    if (store_->save(snapshot.state)) written_ = snapshot.number;
  } catch (const std::exception& e) {
    if (isSaveRefused(e)) refused_.store(true);
    throw;
  }
  refused_.store(false);
}

void Persistence::deliverSaved(const std::function<Snapshot()>& recorded,
                               const std::function<void()>& deliver,
                               const std::function<Snapshot(const std::exception&)>& undone) {
  // A crash after this write leaves a slot busy with work it may never have received (it is
  // given nothing else, and the mark says so at the next start), never a slot at work that
  // the store calls free, nor a request that is nowhere.
  try {
    write(recorded());
  } catch (const std::exception& e) {
    // Not kept: the slot must not hear of it. Put back in memory; that cannot be written either.
    (void)undone(e);
    throw;
  }
  try {
    deliver();
  } catch (const std::exception& e) {
    write(undone(e));
    throw;
  }
}

bool DispatcherImpl::save() {
  if (!persistence_.enabled()) return true;
  Persistence::Snapshot snapshot;
  {
    auto lock = tableLock();
    snapshot = persistence_.take(core_);
  }
  try {
    persistence_.write(snapshot);
  } catch (const std::exception& e) {
    logf("dispatcher: save: {}", e.what());
    return false;
  }
  return true;
}

void DispatcherImpl::load() {
  if (const std::optional<RoutingSettings> settings = persistence_.loadSettings();
      settings && settings->paused) {
    {
      auto lock = tableLock();
      settings_ = *settings;
      core_.setPaused(true);
    }
    logf(
        "dispatcher: load: routing is paused{}{} — new requests wait in the queue until "
        "`vorna dispatcher resume`",
        settings->pausedAt.isZero() ? "" : " since " + formatRfc3339(settings->pausedAt),
        settings->pauseReason.empty() ? "" : " (" + settings->pauseReason + ")");
  }
  if (const std::optional<DispatcherState> restored = persistence_.load()) restoreTable(*restored);
  restoreHistory();
  replayUnfinishedTriggers();
}

void DispatcherImpl::restoreHistory() {
  Store* store = persistence_.store();
  if (!store) return;
  std::set<std::pair<std::string, int64_t>> queued;
  {
    auto lock = tableLock();
    for (const QueuedWork& work : core_.queue()) queued.insert({work.evt.repo, work.evt.issue});
  }
  std::map<std::pair<std::string, int64_t>, Timestamp> waiting;
  for (const auto& [work, since] : store->waitingTimes()) {
    if (queued.contains(work)) {
      waiting.emplace(work, since);
    } else {
      store->recordWaiting(work.first, work.second, std::nullopt);  // it left the queue unseen
    }
  }
  decisions_.restore(store->recentDecisions(DecisionLog::kCapacity), waiting);
}

void DispatcherImpl::restoreTable(const DispatcherState& stored) {
  auto lock = tableLock();
  std::vector<QueuedWork> interrupted;  // work of busy slots that no longer answer
  for (const auto& [name, saved] : stored.slots) {
    SlotState* known = core_.slot(name);
    if (!known) {
      logf("dispatcher: load: ignoring state for unknown slot {}", quote(name));
      continue;
    }
    SlotState& slot = *known;
    slot.openedPr = saved.openedPr;
    if (saved.status != kBusy) continue;
    // A stored "busy" counts only while the slot's listener still answers as that slot.
    const SlotState probe = slot;
    lock.unlock();
    std::optional<std::string> failure;
    try {
      slotClient_.verifyIdentity(probe.config);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (failure) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, saved.assignedIssue, *failure);
      slot.lastFailure = identityFailureReason(*failure);
      // The request was acknowledged to its requester: it waits for the next free slot
      // rather than vanish. The state file keeps only where the work is; the request's words
      // and requester come from the trigger the store kept, when it kept it.
      if (saved.assignedRepo.empty() || saved.assignedIssue == 0) {
        logf(
            "dispatcher: load: slot {} had chat work that cannot be queued again (it names no "
            "repository and issue)",
            name);
        continue;
      }
      QueuedWork work;
      work.evt.event = "issue_comment";
      work.evt.repo = saved.assignedRepo;
      work.evt.issue = saved.assignedIssue;
      work.intent = std::string(kResumedWork);
      if (std::optional<QueuedWork> kept =
              keptRequest(saved.assignedRepo, saved.assignedIssue, saved.assignedAt)) {
        work = std::move(*kept);
      }
      interrupted.push_back(std::move(work));
      logf("dispatcher: load: slot {} had issue={} repo={} — put back at the front of the queue",
           name, saved.assignedIssue, saved.assignedRepo);
      continue;
    }
    slot.status = kBusy;
    slot.assignedIssue = saved.assignedIssue;
    slot.assignedRepo = saved.assignedRepo;
    slot.assignedAt = saved.assignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, saved.assignedIssue,
         saved.assignedRepo);
    // New work is saved before the slot is asked to start, so a dispatcher that ended between
    // the two left a busy slot that never got its work: safe (it is handed nothing else), and
    // worth a look. A slot that took its work was saved again without the mark.
    slot.deliveryPending = saved.deliveryPending;
    if (!saved.deliveryPending) continue;
    logf(
        "dispatcher: load: slot {} may hold work it never received if the dispatcher ended "
        "while delivering it; /slots shows it busy until the slot is freed",
        name);
  }
  core_.restoreQueue(stored.queue);
  if (!stored.queue.empty())
    logf("dispatcher: load: restored {} queued items", stored.queue.size());
  core_.requeueInFront(interrupted);
}

}  // namespace vorna::dispatcher
