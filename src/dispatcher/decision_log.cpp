/*
 * Keeps recent routing decisions and the start of each queued request's wait under one mutex.
 * Readers get copies, so they hold nothing that the lock guards.
 */
#include "dispatcher/decision_log.h"

namespace vorna::dispatcher {

void DecisionLog::add(DecisionRecord record) {
  std::lock_guard lock(mu_);
  // Trimming follows the append, so a capacity of 0 keeps no records.
  records_.push_back(std::move(record));
  while (records_.size() > capacity_) records_.pop_front();
}

std::vector<DecisionRecord> DecisionLog::recent(std::size_t limit) const {
  std::lock_guard lock(mu_);
  std::vector<DecisionRecord> out;
  for (auto it = records_.rbegin(); it != records_.rend() && out.size() < limit; ++it) {
    out.push_back(*it);
  }
  return out;
}

void DecisionLog::queued(const std::string& repo, int64_t issue, Timestamp since) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry alone, which preserves the first waiting time.
  waiting_.try_emplace({repo, issue}, since);
}

void DecisionLog::dequeued(const std::string& repo, int64_t issue) {
  std::lock_guard lock(mu_);
  waiting_.erase({repo, issue});
}

std::optional<Timestamp> DecisionLog::waitingSince(const std::string& repo, int64_t issue) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find({repo, issue});
  if (it == waiting_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorna::dispatcher
