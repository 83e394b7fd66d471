#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/metrics.h"

namespace vorna::dispatcher {

// What the dispatcher counts at its decision points, in the registry its /metrics writes.
// The gauges (slots by state, queue depth) are read from the dispatcher's own state when
// written; see Dispatcher::addMetricGauges.
struct DispatcherMetrics {
  // `processFamilies`: also the build information and the leadership (always the leader, in
  // epoch 1); off for a term of a replica on a shared store, whose process declares them.
  explicit DispatcherMetrics(std::shared_ptr<metrics::Registry> registry,
                             bool processFamilies = true);

  std::shared_ptr<metrics::Registry> registry;
  // source: "forge" or "chat"; outcome: "assigned", "followup", "queued", "queue_updated",
  // "refused" (queue full), "denied" (no write access), "stop", "dropped" (chat nobody took),
  // "over_share" (its requester holds as much as one may).
  metrics::Counter& triggers;
  // reason: "unreachable", "unhealthy", "identity_mismatch", "rejected".
  metrics::Counter& deliveriesFailed;
  metrics::Histogram& queueWait;
  metrics::Histogram& busyTime;
  metrics::Counter& reconcileRecovered;
  std::atomic<double> lastEventSeconds{0};  // Unix time of the last accepted /wakeup event

  // The slots whose last call (identity check or delivery) got no good answer.
  void slotAnswered(const std::string& slot, bool answered);
  bool answering(const std::string& slot) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> notAnswering_;
};

}  // namespace vorna::dispatcher
