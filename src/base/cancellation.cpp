/*
 * Implements a flag under a mutex, with a condition variable and an eventfd that both announce
 * when it is set.
 */
#include "base/cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vorna {

CancellationToken::CancellationToken() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CancellationToken::~CancellationToken() {
  if (fd_ >= 0) ::close(fd_);
}

void CancellationToken::cancel() {
  std::lock_guard lock(mu_);
  // Testing done_ limits the write to the first call; repeated calls only notify again.
  if (!done_ && fd_ >= 0) {
    // Never read back: the descriptor stays readable.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  done_ = true;
  cancelled_.notify_all();
}

bool CancellationToken::cancelled() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool CancellationToken::waitFor(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate handles a cancel that came before the wait, as well as spurious wake-ups.
  return cancelled_.wait_for(lock, timeout, [this] { return done_; });
}

}  // namespace vorna
