#include "agent/wakeup_pending.h"

#include <optional>
#include <string_view>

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
  // The emptiness test ends the loop when one event alone exceeds maxBytes; that event is then
  // kept by itself.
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
    // Swapping keeps the lock short; the strings are moved out after it is released.
    taken.swap(events_);
    bytes_ = 0;
    lastDrain_ = now_();
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

bool isTokenMember(std::string_view name) { return name.ends_with("_token"); }

namespace {

// Index just past the string literal that starts at `at` (a '"').
size_t skipString(std::string_view json, size_t at) {
  for (size_t i = at + 1; i < json.size(); ++i) {
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  return json.size();
}

// Index just past the value that starts at `at`. Iterative, so any nesting depth is safe.
size_t skipValue(std::string_view json, size_t at) {
  if (at >= json.size()) return json.size();
  if (json[at] == '"') return skipString(json, at);
  if (json[at] != '{' && json[at] != '[') {
    while (at < json.size() && json[at] != ',' && json[at] != '}' && json[at] != ']') ++at;
    return at;
  }
  size_t depth = 0;
  for (size_t i = at; i < json.size();) {
    const char c = json[i];
    if (c == '"') {
      i = skipString(json, i);
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return json.size();
}

// A member name as text: decoded when it can be, else the bytes between the quotes.
std::string memberName(std::string_view literal) {
  try {
    const JsonMap value = parseJson(literal);
    if (value.is_string()) return value.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::string(literal.substr(1, literal.size() >= 2 ? literal.size() - 2 : 0));
}

// A compact event object without its token members (every other member exactly as it was),
// or nullopt when there is nothing to leave out.
std::optional<std::string> withoutTokens(std::string_view compact) {
  if (compact.size() < 2 || compact.front() != '{' || compact[1] == '}') return std::nullopt;
  std::string out = "{";
  bool removed = false;
  for (size_t at = 1; at < compact.size() && compact[at] == '"';) {
    const size_t keyEnd = skipString(compact, at);
    const size_t valueEnd = skipValue(compact, keyEnd + 1);
    if (isTokenMember(memberName(compact.substr(at, keyEnd - at)))) {
      removed = true;
    } else {
      if (out.size() > 1) out += ',';
      out.append(compact.substr(at, valueEnd - at));
    }
    at = valueEnd < compact.size() && compact[valueEnd] == ',' ? valueEnd + 1 : compact.size();
  }
  if (!removed) return std::nullopt;
  return out + "}";
}

}  // namespace

std::string pendingAnswer(const std::vector<std::string>& events, PendingReader reader) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    try {
      std::string compact = compactJson(events[i]);
      if (reader == PendingReader::kRemote) {
        if (std::optional<std::string> stripped = withoutTokens(compact)) compact = *stripped;
      }
      out += compact;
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
