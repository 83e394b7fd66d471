/*
 * Counts requests in and out through an atomic, and takes burstMu_ only on a refusal or once the
 * backlog has shrunk enough to end a burst.
 */
#include "dispatcher/routing_gate.h"

#include <fmt/format.h>

namespace vorna::dispatcher {

RoutingGate::Pass::Pass(RoutingGate& gate, bool needed)
    : gate_(gate), counted_(needed && gate.enter()), admitted_(!needed || counted_) {}

RoutingGate::Pass::~Pass() {
  if (counted_) gate_.leave();
}

bool RoutingGate::enter() {
  // fetch_add returns the count before this request: with a bound of 256 the 256th caller sees 255
  // and enters, the 257th sees 256 and takes its own count back.
  if (inside_.fetch_add(1) < bound_) return true;
  inside_.fetch_sub(1);
  std::lock_guard lock(burstMu_);
  ++refused_;
  if (!refusing_) {
    refusing_ = true;
    if (log_) {
      log_(fmt::format(
          "dispatcher: {} requests are waiting for the slot table; refusing more with 503 until "
          "the backlog drains",
          bound_));
    }
  }
  return false;
}

void RoutingGate::leave() {
  // The burst ends once the backlog is down to half the bound.
  if (inside_.fetch_sub(1) - 1 > bound_ / 2) return;
  std::lock_guard lock(burstMu_);
  if (!refusing_) return;
  refusing_ = false;
  if (log_) {
    log_(fmt::format("dispatcher: slot table backlog drained; {} requests were refused", refused_));
  }
  refused_ = 0;
}

}  // namespace vorna::dispatcher
