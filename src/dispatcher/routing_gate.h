#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vorna::dispatcher {

// Bounds the requests that wait for (or hold) the slot table's lock. A routing decision holds
// the lock across its slot calls, so behind a slot that hangs each request would hold a
// server thread for as long as all before it take; beyond the bound a request is refused at
// once (503 with Retry-After) instead. The first refusal of a burst is logged, and the end of
// the burst with the number refused.
class RoutingGate {
 public:
  static constexpr int kDefaultBound = 256;
  static constexpr int kRetryAfterSeconds = 5;

  using Log = std::function<void(const std::string&)>;
  explicit RoutingGate(int bound = kDefaultBound) : bound_(bound) {}

  // Admitted while it lives (when admitted()).
  class Pass {
   public:
    // Without `needed` the request does not touch the table and passes without counting.
    explicit Pass(RoutingGate& gate, bool needed = true);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    bool admitted() const { return admitted_; }

   private:
    RoutingGate& gate_;
    bool counted_;
    bool admitted_;
  };

  void setLog(Log log) { log_ = std::move(log); }
  int bound() const { return bound_; }

 private:
  bool enter();
  void leave();

  const int bound_;
  Log log_;
  std::atomic<int> inside_{0};
  std::mutex burstMu_;
  bool refusing_ = false;  // a burst is being refused (burstMu_)
  uint64_t refused_ = 0;   // in this burst (burstMu_)
};

}  // namespace vorna::dispatcher
