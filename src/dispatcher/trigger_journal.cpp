// The journal beside the JSON state file: triggers, cursors, decisions and waiting times.
#include "dispatcher/trigger_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "base/error.h"
#include "base/json.h"
#include "events/wakeup_event.h"

namespace vorna::dispatcher {
namespace {

using sys::fileError;
using sys::UniqueFd;

std::string timeText(const Timestamp& time) { return formatRfc3339(time); }

// The event goes in as a nested object in the form its own codec writes, so apply can hand the
// dumped member straight to decodeWakeupEvent.
JsonRecord eventJson(const WakeupEvent& evt) { return JsonRecord::parse(encodeWakeupEvent(evt)); }

// Carries nothing of the outcome: a trigger counts as unfinished on replay until a finished line
// with the same key follows.
std::string takenLine(const TriggerRecord& r) {
  JsonRecord out = JsonRecord::object();
  out["t"] = "taken";
  out["key"] = r.key;
  out["source"] = triggerSourceName(r.source);
  out["received"] = timeText(r.received);
  out["event"] = eventJson(r.event);
  return toJson(out);
}

std::string finishedLine(const TriggerRecord& r) {
  JsonRecord out = JsonRecord::object();
  out["t"] = "finished";
  out["key"] = r.key;
  out["decided"] = timeText(r.decided);
  out["decision"] = r.decision;
  out["reason"] = r.reason;
  out["slot"] = r.slot;
  return toJson(out);
}

std::string decisionLine(const DecisionRecord& d) {
  JsonRecord out = JsonRecord::object();
  out["t"] = "decision";
  out.update(decisionRecordJson(d));
  return toJson(out);
}

std::string waitingLine(const std::string& repo, int64_t issue,
                        const std::optional<Timestamp>& since) {
  JsonRecord out = JsonRecord::object();
  out["t"] = "waiting";
  out["repo"] = repo;
  out["issue"] = issue;
  // A null time says that the request left the queue; apply erases the entry when the time it
  // reads is zero.
  out["since"] = since ? JsonRecord(timeText(*since)) : JsonRecord(nullptr);
  return toJson(out);
}

std::string cursorLine(const std::string& repo, const Timestamp& at) {
  JsonRecord out = JsonRecord::object();
  out["t"] = "cursor";
  out["repo"] = repo;
  out["at"] = timeText(at);
  return toJson(out);
}

std::string releasedLine(const std::string& key) {
  JsonRecord out = JsonRecord::object();
  out["t"] = "released";
  out["key"] = key;
  return toJson(out);
}

}  // namespace

// Truncates and writes in place, so a crash midway leaves a partial file: compact passes a
// temporary name and renames it only after this has returned. Throws on any failure.
void writeSynced(const std::string& path, const std::string& text) {
  // Owner only: what people asked for on private issues and chats.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) throw fileError("open", path, errno);
  // A temporary file left by an older run keeps its mode through O_CREAT.
  if (::fchmod(fd.get(), 0600) != 0) throw fileError("chmod", path, errno);
  sys::writeAll(fd.get(), text, path);
  if (::fsync(fd.get()) != 0) throw fileError("sync", path, errno);
}

void syncParentDirectory(const std::string& path) {
  // A bare file name has an empty parent path, and its directory is then the working directory,
  // ".".
  const std::string dir = std::filesystem::path(path).parent_path().string();
  sys::syncDirectory(dir.empty() ? "." : dir);
}

// Returns text to be appended to the caller's log message, and reports a failed rename there
// instead of throwing. At 2024-05-01T10:00:00Z the suffix becomes ".corrupt-20240501T100000Z".
std::string moveAside(const std::string& path, const Timestamp& now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now.at);
  std::tm utc{};
  char stamp[32] = "";
  if (gmtime_r(&seconds, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string aside = path + ".corrupt-" + stamp;
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    return std::string("; could not move it aside: ") +
           fileError("rename", path + " " + aside, errno).what();
  }
  return "; moved it aside to " + aside;
}

// No file is touched here: the first call that reads or records anything loads the journal through
// open.
TriggerJournal::TriggerJournal(std::string path, std::function<Timestamp()> now,
                               std::function<void(const std::string&)> log, Mode mode, Bound bound)
    : path_(std::move(path)),
      now_(std::move(now)),
      log_(std::move(log)),
      mode_(mode),
      bound_(bound) {}

// Replays one line into memory and throws when it is malformed; open decides what that means for
// the file. The members of a line are decoded before the state changes, so a rejected line leaves
// no half-made trigger behind.
void TriggerJournal::apply(const std::string& line) {
  const JsonMap value = parseJson(line);
  if (!value.is_object()) throw Error("expected a JSON object");
  const std::string type = jsonStringField(value, "t");
  if (type == "taken") {
    TriggerRecord r;
    r.key = jsonStringField(value, "key");
    if (r.key.empty()) throw Error("taken: no key");
    const auto source = triggerSourceNamed(jsonStringField(value, "source"));
    if (!source) throw Error("taken: unknown source");
    r.source = *source;
    r.received = timeMember(value, "received");
    if (auto it = value.find("event"); it != value.end()) r.event = decodeWakeupEvent(it->dump());
    if (byKey_.contains(r.key)) return;  // the first one holding the key counts
    // The size counts the newline, which the line passed in no longer has, so that the totals
    // match bytes in the file.
    triggers_.push_back({std::move(r), line.size() + 1});
    triggerBytes_ += line.size() + 1;
    // The map holds an iterator into triggers_, so that container must keep iterators to other
    // entries valid while entries are added or erased.
    byKey_[triggers_.back().record.key] = std::prev(triggers_.end());
  } else if (type == "finished") {
    const std::string key = jsonStringField(value, "key");
    TriggerRecord outcome;
    outcome.decided = timeMember(value, "decided");
    outcome.decision = jsonStringField(value, "decision");
    outcome.reason = jsonStringField(value, "reason");
    outcome.slot = jsonStringField(value, "slot");
    const auto it = byKey_.find(key);
    if (it == byKey_.end()) return;  // its trigger is no longer kept
    TriggerRecord& r = it->second->record;
    r.finished = true;
    r.decided = outcome.decided;
    r.decision = std::move(outcome.decision);
    r.reason = std::move(outcome.reason);
    r.slot = std::move(outcome.slot);
    // A trigger's bytes cover all its lines: 200 for the taken line and 100 for the finished one
    // make 300, which trim subtracts again when it drops the trigger.
    it->second->bytes += line.size() + 1;
    triggerBytes_ += line.size() + 1;
  } else if (type == "released") {
    const auto it = byKey_.find(jsonStringField(value, "key"));
    if (it == byKey_.end()) return;
    // The record stays in triggers_ as history, but its key leaves the map. A later taken line
    // with that key therefore becomes an entry of its own instead of being passed over as a
    // duplicate.
    it->second->released = true;
    it->second->bytes += line.size() + 1;
    triggerBytes_ += line.size() + 1;
    byKey_.erase(it);
  } else if (type == "decision") {
    decisions_.push_back(decisionRecordFrom(value));
    while (decisions_.size() > DecisionLog::kCapacity) decisions_.pop_front();
  } else if (type == "waiting") {
    const std::pair<std::string, int64_t> work{jsonStringField(value, "repo"),
                                               jsonIntField(value, "issue")};
    const Timestamp since = timeMember(value, "since");
    if (since.isZero()) {
      waiting_.erase(work);
    } else {
      waiting_[work] = since;
    }
  } else if (type == "cursor") {
    cursors_[jsonStringField(value, "repo")] = timeMember(value, "at");
  }
  // Lines of other kinds are a newer program's: passed over.
}

// Needs mu_ held, as do the other private helpers that touch the state. It leaves memory matching
// the file, or empty when the file is missing or had to be moved aside.
void TriggerJournal::open() {
  if (opened_) return;
  // Set before the reading starts, so the file is read at most once, whatever comes of it.
  opened_ = true;
  std::string text;
  {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file is the normal first start: memory stays empty and the first append creates
    // it.
    if (!fd.valid() && errno == ENOENT) return;
    try {
      if (!fd.valid()) throw fileError("open", path_, errno);
      text = sys::readAll(fd.get(), path_);
    } catch (const Error& e) {
      // A reader must leave the file alone, so the caller gets the error; a writer moves the file
      // aside and goes on with an empty journal.
      if (mode_ == Mode::kReadOnly) throw;
      log_(fmt::format("dispatcher: journal: read failed: {}{}", e.what(),
                       moveAside(path_, now_())));
      return;
    }
  }
  fileBytes_ = text.size();
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < text.size()) {
    // For "a\nb" the first pass takes "a" and moves start to 2; the second finds no newline, takes
    // "b" as last and ends the loop. A text that ends in a newline never sets last, because start
    // has then reached the end.
    const std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    const std::string line = text.substr(start, last ? std::string::npos : end - start);
    start = last ? text.size() : end + 1;
    ++number;
    // Empty lines are skipped after being counted, so the number in a log message is the line's
    // place in the file.
    if (line.empty()) continue;
    try {
      apply(line);
    } catch (const std::exception& e) {
      // append writes the newline together with the line, so only the piece after the final
      // newline can be an incomplete write.
      if (last) {
        // A write cut short by a crash (or, read beside a running dispatcher, one still being
        // made): what it held was never acted on.
        if (mode_ == Mode::kReadOnly) break;
        log_(fmt::format("dispatcher: journal: dropped a torn last line of {} ({})", path_,
                         e.what()));
        rewrite_ = true;
        break;
      }
      if (mode_ == Mode::kReadOnly) {
        log_(
            fmt::format("dispatcher: journal: skipped line {} of {}: {}", number, path_, e.what()));
        continue;
      }
      log_(fmt::format("dispatcher: journal: line {} of {} cannot be read ({}){}", number, path_,
                       e.what(), moveAside(path_, now_())));
      // The file with the lines read so far has just been moved away, so what they put in memory
      // goes too, and the next append starts a new file from nothing.
      triggers_.clear();
      byKey_.clear();
      triggerBytes_ = 0;
      cursors_.clear();
      decisions_.clear();
      waiting_.clear();
      fileBytes_ = 0;
      rewrite_ = false;
      return;
    }
    if (last) rewrite_ = true;  // a whole object without its newline: rewritten before appending
  }
  // Drops from memory what is past the bounds; the file keeps those lines until the next rewrite.
  trim();
}

// Needs mu_ held and the change already made in memory, because a rewrite started here writes out
// memory, not the line. With sync it returns a descriptor for flush; an invalid one means that
// there is nothing to flush or that the failure is already logged.
UniqueFd TriggerJournal::append(const std::string& line, bool sync) {
  if (mode_ == Mode::kReadOnly) return UniqueFd();
  trim();
  // Beyond the triggers it keeps at most DecisionLog::kCapacity decisions, the waiting times
  // and the cursors: well within the 1 MiB of slack.
  if (rewrite_ || fileBytes_ > 2 * triggerBytes_ + bound_.slackBytes) {
    // With 4 MiB of kept triggers and 1 MiB of slack, the rewrite starts once the file passes 9
    // MiB. If it fails and only the size had asked for it, the old file is still whole and the
    // line is appended to it.
    if (!compact() && rewrite_) return UniqueFd();  // a torn line must not get this one glued to it
  }
  try {
    // The descriptor stays open between appends and is reopened only after a rewrite or a failed
    // write has reset it.
    if (!fd_.valid()) {
      fd_ = UniqueFd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
      if (!fd_.valid()) throw fileError("open", path_, errno);
      if (::fchmod(fd_.get(), 0600) != 0) throw fileError("chmod", path_, errno);
      syncParentDirectory(path_);  // the file itself survives a power loss
    }
    sys::writeAll(fd_.get(), line + "\n", path_);
    fileBytes_ += line.size() + 1;
    if (!sync) return UniqueFd();
    // The caller syncs after giving up the lock, when another thread's rewrite may already have
    // closed fd_. The duplicate refers to the same open file and stays valid regardless.
    UniqueFd toSync(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!toSync.valid()) throw fileError("dup", path_, errno);
    return toSync;
  } catch (const std::exception& e) {
    log_(fmt::format("dispatcher: journal: write failed: {}", e.what()));
    // Part of the line may be in the file: the next append rewrites it whole first.
    rewrite_ = true;
    // The line is not lost while the process lives: memory has it, and the rewrite forced above
    // writes it out with the rest.
    fd_.reset();
  }
  return UniqueFd();
}

// Runs without the lock and only logs a failure, so recordTrigger still returns true and the
// request is routed.
void TriggerJournal::flush(const UniqueFd& written) {
  if (written.valid() && ::fdatasync(written.get()) != 0) {
    log_(fmt::format("dispatcher: journal: write failed: {}",
                     fileError("sync", path_, errno).what()));
  }
}

// Walks from the oldest trigger and stops at the first one that fits. Unfinished ones are passed
// over but still count: with a bound of 3 and A to E kept, B unfinished, it drops A and C and
// leaves B, D and E.
void TriggerJournal::trim() {
  const auto current = now_().at;
  // A clock less than bound_.age past the zero time would put the cutoff before it, so the zero
  // time is used instead.
  const auto oldest = current > kZeroTime + bound_.age ? current - bound_.age : kZeroTime;
  for (auto it = triggers_.begin(); it != triggers_.end();) {
    const bool over = triggers_.size() > bound_.triggers || triggerBytes_ > bound_.triggerBytes;
    // Stopping here relies on the list being in the order of taking: the triggers behind this one
    // are taken as no older.
    if (!over && it->record.received.at >= oldest) break;
    if (!it->record.finished) {  // cut short by a crash: kept until it is routed
      ++it;
      continue;
    }
    triggerBytes_ -= it->bytes;
    // A released trigger no longer owns its key. The map may hold a later trigger under it, and
    // erasing by key would lose that one.
    if (!it->released) byKey_.erase(it->record.key);
    it = triggers_.erase(it);
  }
}

// The order within a trigger matters on replay. If a key was taken, finished, released and taken
// again, the released line must precede the second taken line, or apply would ignore the second
// trigger as a duplicate.
std::string TriggerJournal::contentLines() const {
  std::string out;
  for (const Kept& kept : triggers_) {
    out += takenLine(kept.record) + "\n";
    if (kept.record.finished) out += finishedLine(kept.record) + "\n";
    if (kept.released) out += releasedLine(kept.record.key) + "\n";
  }
  for (const DecisionRecord& d : decisions_) out += decisionLine(d) + "\n";
  for (const auto& [work, since] : waiting_)
    out += waitingLine(work.first, work.second, since) + "\n";
  for (const auto& [repo, at] : cursors_) out += cursorLine(repo, at) + "\n";
  return out;
}

// Replaces the file by what memory holds. The new text is synced under a temporary name before the
// rename, so a crash leaves either the old file or the new one whole. On failure it returns false,
// and the old file and its descriptor stay in use.
bool TriggerJournal::compact() {
  trim();
  // What each kept trigger takes as written afresh.
  triggerBytes_ = 0;
  // Sizes are counted anew because the running totals can exceed what is written now: a trigger
  // finished twice was charged for two finished lines, but only one is kept.
  for (Kept& kept : triggers_) {
    kept.bytes = takenLine(kept.record).size() + 1;
    if (kept.record.finished) kept.bytes += finishedLine(kept.record).size() + 1;
    if (kept.released) kept.bytes += releasedLine(kept.record.key).size() + 1;
    triggerBytes_ += kept.bytes;
  }
  const std::string text = contentLines();
  const std::string tmp = path_ + ".tmp";
  try {
    writeSynced(tmp, text);
    if (::rename(tmp.c_str(), path_.c_str()) != 0) {
      throw fileError("rename", tmp + " " + path_, errno);
    }
    syncParentDirectory(path_);
  } catch (const std::exception& e) {
    log_(fmt::format("dispatcher: journal: rewrite failed: {}", e.what()));
    return false;
  }
  // The old descriptor still refers to the replaced file, and lines appended through it would
  // vanish with that file.
  fd_.reset();  // the next append opens the new file
  fileBytes_ = text.size();
  rewrite_ = false;
  return true;
}

bool TriggerJournal::recordTrigger(const TriggerRecord& taken) {
  UniqueFd written;
  {
    std::lock_guard lock(mu_);
    open();
    // The check and the insertion share one hold of the lock, so of two threads with the same key
    // one gets false. A released key is not in the map and can be taken again.
    if (byKey_.contains(taken.key)) return false;
    TriggerRecord r = taken;
    // Whatever the caller set, a trigger starts unfinished; this also keeps the trim inside append
    // from dropping it before it is routed.
    r.finished = false;
    const std::string line = takenLine(r);
    triggers_.push_back({std::move(r), line.size() + 1});
    byKey_[taken.key] = std::prev(triggers_.end());
    triggerBytes_ += line.size() + 1;
    written = append(line, true);
  }
  // Flushed without the lock, so other lines need not wait for the disk. A rewrite meanwhile
  // replaced the file by a synced one that holds this line too.
  flush(written);
  return true;
}

void TriggerJournal::finishTrigger(const TriggerRecord& outcome) {
  std::lock_guard lock(mu_);
  open();
  const auto it = byKey_.find(outcome.key);
  if (it == byKey_.end()) return;
  TriggerRecord& r = it->second->record;
  r.finished = true;
  r.decided = outcome.decided;
  r.decision = outcome.decision;
  r.reason = outcome.reason;
  r.slot = outcome.slot;
  const std::string line = finishedLine(r);
  it->second->bytes += line.size() + 1;
  triggerBytes_ += line.size() + 1;
  // The returned descriptor is dropped, so this line is not flushed here. If a power loss takes
  // it, the trigger reads as unfinished at the next start.
  append(line);
}

void TriggerJournal::releaseTrigger(const std::string& key) {
  std::lock_guard lock(mu_);
  open();
  const auto it = byKey_.find(key);
  // An unfinished trigger keeps its key: finishTrigger finds it only through the map, and without
  // the entry its outcome could not be recorded.
  if (it == byKey_.end() || !it->second->record.finished) return;
  const std::string line = releasedLine(key);
  it->second->released = true;
  it->second->bytes += line.size() + 1;
  triggerBytes_ += line.size() + 1;
  byKey_.erase(it);
  append(line);
}

// Gives a copy, since the entry may change or be trimmed once the lock is released. A released
// trigger is not found here, though triggers still lists it.
std::optional<TriggerRecord> TriggerJournal::findTrigger(const std::string& key) {
  std::lock_guard lock(mu_);
  open();
  const auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  return it->second->record;
}

std::vector<TriggerRecord> TriggerJournal::triggers(const TriggerQuery& query) {
  std::lock_guard lock(mu_);
  open();
  std::vector<TriggerRecord> out;
  // Going backwards makes the limit keep the newest: with r1 to r5 and a limit of 2 it collects r5
  // and r4, and the reversal below returns r4, r5.
  for (auto it = triggers_.rbegin(); it != triggers_.rend(); ++it) {
    if (query.limit != 0 && out.size() >= query.limit) break;
    if (query.selects(it->record)) out.push_back(it->record);
  }
  std::reverse(out.begin(), out.end());
  // Taken in order, but two request threads may record a hair apart in the other order.
  std::stable_sort(out.begin(), out.end(), [](const TriggerRecord& a, const TriggerRecord& b) {
    return a.received.at < b.received.at;
  });
  return out;
}

std::vector<TriggerRecord> TriggerJournal::unfinishedTriggers() {
  std::lock_guard lock(mu_);
  open();
  std::vector<TriggerRecord> out;
  // Reads the list rather than the map, so the result is in the order the triggers were taken.
  for (const Kept& kept : triggers_) {
    if (!kept.record.finished) out.push_back(kept.record);
  }
  return out;
}

std::optional<Timestamp> TriggerJournal::reconcileCursor(const std::string& repo) {
  std::lock_guard lock(mu_);
  open();
  const auto it = cursors_.find(repo);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

void TriggerJournal::setReconcileCursor(const std::string& repo, const Timestamp& at) {
  std::lock_guard lock(mu_);
  open();
  cursors_[repo] = at;
  append(cursorLine(repo, at));
}

void TriggerJournal::recordDecision(const DecisionRecord& decision) {
  std::lock_guard lock(mu_);
  open();
  decisions_.push_back(decision);
  while (decisions_.size() > DecisionLog::kCapacity) decisions_.pop_front();
  append(decisionLine(decision));
}

std::vector<DecisionRecord> TriggerJournal::recentDecisions(std::size_t limit) {
  std::lock_guard lock(mu_);
  open();
  // A limit above what is kept gives everything: 50 asked for with 12 kept makes n 12, so the
  // start never falls before the first decision.
  const std::size_t n = std::min(limit, decisions_.size());
  return {decisions_.end() - static_cast<std::ptrdiff_t>(n), decisions_.end()};
}

void TriggerJournal::recordWaiting(const std::string& repo, int64_t issue,
                                   const std::optional<Timestamp>& since) {
  std::lock_guard lock(mu_);
  open();
  // A zero time counts as none, just as apply treats it, so memory and a later replay agree.
  if (since && !since->isZero()) {
    waiting_[{repo, issue}] = *since;
  } else if (waiting_.erase({repo, issue}) == 0) {
    return;  // nothing kept for it: nothing to write
  }
  append(waitingLine(repo, issue, since));
}

std::map<std::pair<std::string, int64_t>, Timestamp> TriggerJournal::waitingTimes() {
  std::lock_guard lock(mu_);
  open();
  return waiting_;
}

}  // namespace vorna::dispatcher
