#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

// The listener's recovery buffer: raw events kept for a session that drains them on
// /pending. Once drained, live events are not kept for `ttl` (the session sees them as
// WAKEUP lines); after that, buffering resumes until the next drain.
class PendingQueue {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Anyone on the network can post events, so the buffer is bounded; beyond either bound
  // the oldest events are dropped.
  struct Bounds {
    size_t maxEvents = 10000;
    size_t maxBytes = size_t{64} << 20;
  };

  PendingQueue(std::chrono::nanoseconds ttl, Clock now, Bounds bounds);
  PendingQueue(std::chrono::nanoseconds ttl, Clock now) : PendingQueue(ttl, std::move(now), {}) {}

  // Keeps a copy of the event unless a drain lies `ttl` or less in the past. Returns how many
  // of the oldest events were dropped to stay within the bounds.
  size_t Enqueue(std::string_view event);

  // Every buffered event in arrival order; empties the buffer and records the drain time.
  std::vector<std::string> Drain();

  // Events and bytes held now.
  size_t size() const;
  size_t bytes() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> events_;
  size_t bytes_ = 0;
  std::optional<std::chrono::system_clock::time_point> lastDrain_;
  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  const Bounds bounds_;
};

// Who asks /pending: the session beside the listener (loopback), or anyone else on the network.
enum class PendingReader { kLocal, kRemote };

// Whether a member of a buffered event carries a credential ("forgejo_token",
// "matrix_bot_token", any name ending in "_token").
bool isTokenMember(std::string_view name);

// The answer of /pending: a JSON array of the events in compact form, then a newline. A body
// that is not JSON becomes a JSON string, so the answer is always valid JSON. For a remote
// reader the token members of each event object are left out.
std::string pendingAnswer(const std::vector<std::string>& events,
                          PendingReader reader = PendingReader::kLocal);

}  // namespace vorna
