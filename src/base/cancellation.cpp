#include "base/cancellation.h"

namespace vorna {

void CancellationToken::cancel() {
  std::lock_guard lock(mu_);
  done_ = true;
  cancelled_.notify_all();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool CancellationToken::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cancelled_.wait_for(lock, timeout, [this] { return done_; });
}

}  // namespace vorna
