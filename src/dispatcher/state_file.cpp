// The state file: written after each state change, read once at start.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/error.h"
#include "base/quote.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher {
namespace {

// "open /x/state.json.tmp: permission denied".
Error osError(std::string_view op, const std::string& path, int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
  return Error(std::string(op) + " " + path + ": " + reason);
}

// Closes the descriptor on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes the whole text and flushes it to disk before returning.
void writeSynced(const std::string& path, const std::string& text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) throw osError("open", path, errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw osError("write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) throw osError("sync", path, errno);
}

// Makes a rename in the directory durable.
void syncDirectory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) throw osError("open", dir, errno);
  if (::fsync(fd.get()) != 0) throw osError("sync", dir, errno);
}

// The whole file; nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw osError("open", path, errno);
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw osError("read", path, errno);
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

void Dispatcher::save() {
  if (stateFile_.empty()) return;
  // Snapshots are taken and written in one order, so the last file written is the newest.
  std::lock_guard saveLock(saveMu_);
  dispatcherState snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot.slots = slots_;
    snapshot.queue.assign(queue_.begin(), queue_.end());
  }
  std::string text;
  try {
    text = encodeDispatcherState(snapshot);
  } catch (const std::exception& e) {
    logf("dispatcher: save: marshal failed: {}", e.what());
    return;
  }
  // Flushed before the rename and the directory after it: after a crash the file holds the
  // old state or the new one, never an empty or partial one.
  const std::string tmp = stateFile_ + ".tmp";
  try {
    writeSynced(tmp, text);
  } catch (const std::exception& e) {
    logf("dispatcher: save: write failed: {}", e.what());
    return;
  }
  if (::rename(tmp.c_str(), stateFile_.c_str()) != 0) {
    int err = errno;
    logf("dispatcher: save: rename failed: {}",
         osError("rename", tmp + " " + stateFile_, err).what());
    return;
  }
  std::string dir = std::filesystem::path(stateFile_).parent_path().string();
  try {
    syncDirectory(dir.empty() ? "." : dir);
  } catch (const Error& e) {
    logf("dispatcher: save: directory sync failed: {}", e.what());
  }
}

void Dispatcher::load() {
  if (stateFile_.empty()) return;
  std::optional<std::string> text;
  try {
    text = readFile(stateFile_);
  } catch (const Error& e) {
    logf("dispatcher: load: read failed: {}", e.what());
    return;
  }
  if (!text) return;
  dispatcherState stored;
  try {
    stored = decodeDispatcherState(*text);
  } catch (const std::exception& e) {
    logf("dispatcher: load: unmarshal failed: {}", e.what());
    return;
  }
  std::unique_lock lock(mu_);
  for (const auto& [name, saved] : stored.slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logf("dispatcher: load: ignoring state for unknown slot {}", quote(name));
      continue;
    }
    slotState& slot = it->second;
    slot.OpenedPR = saved.OpenedPR;
    if (saved.Status != kBusy) continue;
    // A stored "busy" counts only while the slot's listener still answers as that slot.
    const slotState probe = slot;
    lock.unlock();
    std::optional<std::string> failure;
    try {
      verifySlotIdentity(probe);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    lock.lock();
    if (failure) {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, saved.AssignedIssue, *failure);
      continue;
    }
    slot.Status = kBusy;
    slot.AssignedIssue = saved.AssignedIssue;
    slot.AssignedRepo = saved.AssignedRepo;
    slot.AssignedAt = saved.AssignedAt;
    logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name, saved.AssignedIssue,
         saved.AssignedRepo);
  }
  queue_.insert(queue_.end(), stored.queue.begin(), stored.queue.end());
  if (!stored.queue.empty())
    logf("dispatcher: load: restored {} queued items", stored.queue.size());
}

}  // namespace vorna::dispatcher
