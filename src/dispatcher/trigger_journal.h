#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/store.h"
#include "sys/files.h"

namespace vorna::dispatcher {

// What the JSON state file keeps beside it, in "<state file>.journal": the triggers with their
// outcomes, the reconcile cursors, the latest decisions and the waiting times. One JSON object
// a line, appended; owner-only. A trigger being taken is flushed to disk before the call
// returns; the other lines are written at once but not flushed (a crash of the process keeps
// them; after a power loss the table decides, see DispatcherImpl::replayUnfinishedTriggers).
//
// Bounded (JournalBound): it keeps the newest 10,000 triggers, none received more than 30 days
// ago and at most 64 MiB of them (as written); triggers not finished are kept whatever their
// age. It keeps the newest DecisionLog::kCapacity decisions, the waiting times of requests
// still waiting, and one cursor per repository. The file is rewritten with what it keeps (a
// synced temporary file and a rename) when it grows to twice that and 1 MiB more, so it never
// holds much more than twice the bound.
//
// Opened on first use: a missing file is an empty journal; a torn last line (a write cut
// short) is dropped; any other line that cannot be read makes the file unusable, and it is
// moved aside ("<journal>.corrupt-<UTC>") for a fresh one. Read-only (for `dispatcher
// history` beside a running dispatcher): nothing is written, moved or rewritten, unreadable
// lines are skipped (logged), and a torn last line, the one being written, silently.
//
// Thread-safe: one lock around everything it does.
// Shared with the state file: writes the whole text, owner-only, and flushes it to disk; flushes
// the directory holding `path`; moves an unusable file aside ("<path>.corrupt-<UTC time>") and
// says what became of it, for the log line.
void writeSynced(const std::string& path, const std::string& text);
void syncParentDirectory(const std::string& path);
std::string moveAside(const std::string& path, const Timestamp& now);

// What the journal keeps (see TriggerJournal).
struct JournalBound {
  static constexpr std::size_t kMaxTriggers = 10000;
  static constexpr std::chrono::hours kMaxAge{24 * 30};
  static constexpr std::size_t kMaxTriggerBytes = 64u << 20;

  std::size_t triggers = kMaxTriggers;
  std::chrono::seconds age = kMaxAge;
  std::size_t triggerBytes = kMaxTriggerBytes;
  std::size_t slackBytes = 1u << 20;  // the file is rewritten beyond twice the kept and this
};

class TriggerJournal {
 public:
  using Bound = JournalBound;

  enum class Mode { kReadWrite, kReadOnly };
  TriggerJournal(std::string path, std::function<Timestamp()> now,
                 std::function<void(const std::string&)> log, Mode mode = Mode::kReadWrite,
                 Bound bound = {});

  const std::string& path() const { return path_; }

  // As Store's members of the same names.
  bool recordTrigger(const TriggerRecord& taken);
  void finishTrigger(const TriggerRecord& outcome);
  void releaseTrigger(const std::string& key);
  std::optional<TriggerRecord> findTrigger(const std::string& key);
  std::vector<TriggerRecord> triggers(const TriggerQuery& query);
  std::vector<TriggerRecord> unfinishedTriggers();
  std::optional<Timestamp> reconcileCursor(const std::string& repo);
  void setReconcileCursor(const std::string& repo, const Timestamp& at);
  void recordDecision(const DecisionRecord& decision);
  std::vector<DecisionRecord> recentDecisions(std::size_t limit);
  void recordWaiting(const std::string& repo, int64_t issue, const std::optional<Timestamp>& since);
  std::map<std::pair<std::string, int64_t>, Timestamp> waitingTimes();

 private:
  struct Kept {
    TriggerRecord record;
    std::size_t bytes = 0;  // of its lines as written
    bool released = false;  // no longer holds its key
  };

  void open();  // with mu_ held, once
  // Applies one line read back; throws on a line that cannot be read.
  void apply(const std::string& line);
  // Appends one line (a newline is added), with mu_ held. With `sync`, returns a descriptor of
  // the file it went to, for flush() once mu_ is released (invalid when nothing was written).
  sys::UniqueFd append(const std::string& line, bool sync = false);
  void flush(const sys::UniqueFd& written);
  // Drops what is beyond the bound (finished triggers only), with mu_ held.
  void trim();
  // Rewrites the file with what is kept, with mu_ held; false when it could not (logged).
  bool compact();
  std::string contentLines() const;

  const std::string path_;
  const std::function<Timestamp()> now_;
  const std::function<void(const std::string&)> log_;
  const Mode mode_;
  const Bound bound_;

  std::mutex mu_;
  bool opened_ = false;
  sys::UniqueFd fd_;      // open for appending; invalid until the first append
  bool rewrite_ = false;  // the file must be rewritten before the next append
  std::size_t fileBytes_ = 0;

  std::list<Kept> triggers_;  // in the order taken
  std::unordered_map<std::string, std::list<Kept>::iterator> byKey_;
  std::size_t triggerBytes_ = 0;
  std::map<std::string, Timestamp> cursors_;
  std::deque<DecisionRecord> decisions_;
  std::map<std::pair<std::string, int64_t>, Timestamp> waiting_;
};

}  // namespace vorna::dispatcher
