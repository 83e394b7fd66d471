#include "agent/wakeup_pending.h"

#include "base/error.h"
#include "base/json.h"

namespace vorna {

PendingQueue::PendingQueue(std::chrono::nanoseconds ttl, Clock now, Bounds bounds)
    : ttl_(ttl), now_(std::move(now)), bounds_(bounds) {}

size_t PendingQueue::Enqueue(std::string_view event) {
  // The copy is made before taking the lock and sized exactly, so a buffered event costs
  // its bytes plus one small header.
  std::string copy(event);
  std::lock_guard lock(mu_);
  if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return 0;
  size_t dropped = 0;
  while (!events_.empty() &&
         (events_.size() + 1 > bounds_.maxEvents || bytes_ + copy.size() > bounds_.maxBytes)) {
    bytes_ -= events_.front().size();
    events_.pop_front();
    ++dropped;
  }
  bytes_ += copy.size();
  events_.push_back(std::move(copy));
  return dropped;
}

std::vector<std::string> PendingQueue::Drain() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(events_);
    bytes_ = 0;
    lastDrain_ = now_();
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::string pendingAnswer(const std::vector<std::string>& events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    try {
      out += compactJson(events[i]);
    } catch (const Error&) {
      out += jsonQuote(events[i]);
    }
  }
  out += "]\n";
  return out;
}

size_t PendingQueue::size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

size_t PendingQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace vorna
