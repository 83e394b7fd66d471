#include "dispatcher/decision_log.h"

#include "dispatcher/store.h"

namespace vorna::dispatcher {

void DecisionLog::keepIn(Store* store) {
  std::lock_guard lock(mu_);
  store_ = store;
}

void DecisionLog::restore(const std::vector<DecisionRecord>& oldestFirst,
                          const std::map<std::pair<std::string, int64_t>, Timestamp>& waiting) {
  std::lock_guard lock(mu_);
  records_.assign(oldestFirst.begin(), oldestFirst.end());
  while (records_.size() > capacity_) records_.pop_front();
  waiting_ = waiting;
}

void DecisionLog::add(DecisionRecord record) {
  std::lock_guard lock(mu_);
  if (store_) store_->recordDecision(record);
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
  if (waiting_.try_emplace({repo, issue}, since).second && store_) {
    store_->recordWaiting(repo, issue, since);
  }
}

void DecisionLog::dequeued(const std::string& repo, int64_t issue) {
  std::lock_guard lock(mu_);
  if (waiting_.erase({repo, issue}) > 0 && store_) store_->recordWaiting(repo, issue, std::nullopt);
}
std::optional<Timestamp> DecisionLog::waitingSince(const std::string& repo, int64_t issue) const {
  std::lock_guard lock(mu_);
  auto it = waiting_.find({repo, issue});
  if (it == waiting_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorna::dispatcher
