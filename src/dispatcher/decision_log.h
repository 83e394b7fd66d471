#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/rfc3339.h"

namespace vorna::dispatcher {

class Store;

// One routing decision as the operator reads it: what happened ("assigned", "sticky",
// "queued", "refused", ...) and why, in plain words.
struct DecisionRecord {
  Timestamp time;
  std::string kind;
  std::string reason;
  std::string repo;  // empty for decisions about no issue (a slot freed through /slot/free)
  int64_t issue = 0;

  bool operator==(const DecisionRecord&) const = default;
};

// The latest routing decisions (a bounded ring), and when each queued request started waiting.
// In memory, and in the store when it is given one, so a restart can restore both.
// Thread-safe.
class DecisionLog {
 public:
  static constexpr std::size_t kCapacity = 200;

  explicit DecisionLog(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // Every record added and every waiting time set or cleared from now on is also written to
  // `store` (null: none), under this log's lock so the store sees them in the same order.
  void keepIn(Store* store);
  // What a store kept, oldest decision first; not written back.
  void restore(const std::vector<DecisionRecord>& oldestFirst,
               const std::map<std::pair<std::string, int64_t>, Timestamp>& waiting);

  void add(DecisionRecord record);
  // The newest `limit` records, newest first.
  std::vector<DecisionRecord> recent(std::size_t limit = kCapacity) const;

  // Waiting times of queued requests: set when a request is queued (an update keeps the first
  // time), cleared when it leaves the queue. Unknown after a restart unless a store kept it.
  void queued(const std::string& repo, int64_t issue, Timestamp since);
  void dequeued(const std::string& repo, int64_t issue);
  std::optional<Timestamp> waitingSince(const std::string& repo, int64_t issue) const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  Store* store_ = nullptr;
  std::deque<DecisionRecord> records_;
  std::map<std::pair<std::string, int64_t>, Timestamp> waiting_;
};

}  // namespace vorna::dispatcher
