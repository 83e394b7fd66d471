/*
 * Registers the dispatcher's metric families and renders them as the answer to GET /metrics.
 * Counters and histograms are created with DispatcherMetrics and updated as routing happens, while
 * the gauges store nothing: their callbacks compute a value during a scrape from the last
 * published table. Those callbacks are added on the first scrape, because weak_from_this yields an
 * empty pointer while the constructor of DispatcherImpl is still running. Whether a slot answers
 * is kept apart from the table, in a set with its own mutex.
 */
#include "dispatcher/dispatcher_metrics.h"

#include <chrono>

#include "dispatcher/dispatcher_impl.h"

namespace vorna::dispatcher {

// The member `registry` is declared first and so initialised first; `r` is empty after the move,
// so the later initialisers must go through the member. The references they store point into that
// registry, which the shared pointer keeps alive.
DispatcherMetrics::DispatcherMetrics(std::shared_ptr<metrics::Registry> r, bool processFamilies)
    : registry(std::move(r)),
      triggers(registry->counter("vorna_dispatcher_triggers_total",
                                 "Requests for an agent by source (forge, chat) and outcome.",
                                 {"source", "outcome"})),
      deliveriesFailed(registry->counter(
          "vorna_dispatcher_deliveries_failed_total",
          "Identity checks and deliveries to a slot that failed, by slot and reason.",
          {"slot", "reason"})),
      queueWait(registry->histogram("vorna_dispatcher_queue_wait_seconds",
                                    "Time a queued request waited until a slot took it.",
                                    metrics::durationBuckets())),
      busyTime(registry->histogram("vorna_dispatcher_busy_seconds",
                                   "Time a slot was busy with one piece of work, until it was "
                                   "freed or stopped.",
                                   metrics::durationBuckets())),
      reconcileRecovered(registry->counter(
          "vorna_dispatcher_reconcile_recovered_total",
          "Requests recovered by reconciliation with the forge: /claude comments that no relay "
          "delivery brought (a healthy deployment recovers none).")) {
  reconcileRecovered.declare();
  queueWait.declare();
  busyTime.declare();
  // A replica's term is rendered beside its process's own registry, which declares the families
  // below; declaring them here as well would give them twice.
  if (!processFamilies) return;
  // One dispatcher per deployment: it always leads, in the first epoch.
  registry->constant("vorna_dispatcher_leader", "1 when this dispatcher is the one routing.", {},
                     {}, 1);
  registry->constant("vorna_dispatcher_epoch", "The leadership epoch this dispatcher routes in.",
                     {}, {}, 1);
  metrics::addBuildInfo(*registry);
}

// Only failures are stored, so a slot that was never called counts as answering, and repeating the
// same result changes nothing.
void DispatcherMetrics::slotAnswered(const std::string& slot, bool answered) {
  std::lock_guard lock(mu_);
  if (answered) {
    notAnswering_.erase(slot);
  } else {
    notAnswering_.insert(slot);
  }
}

bool DispatcherMetrics::answering(const std::string& slot) const {
  std::lock_guard lock(mu_);
  return !notAnswering_.contains(slot);
}

using Samples = std::vector<std::pair<metrics::LabelValues, double>>;

void DispatcherImpl::addMetricGauges() {
  // A shared pointer here would close a cycle (dispatcher, metrics, registry, callback,
  // dispatcher) and the dispatcher would never be destroyed.
  std::weak_ptr<DispatcherImpl> weak = weak_from_this();
  metrics::Registry& registry = *metrics_->registry;
  registry.gauge(
      "vorna_dispatcher_slots",
      "Configured slots by state: free, busy, or not answering (its last identity "
      "check or delivery failed).",
      {"state"}, [weak] {
        // The order matters: the index computed below is 0 for busy, 1 for free and 2 for not
        // answering. A state without slots is still reported, as 0.
        Samples out{{{"busy"}, 0}, {{"free"}, 0}, {{"not_answering"}, 0}};
        auto self = weak.lock();
        if (!self) return out;
        // The table as of the last decision: a scrape never waits for one in progress.
        const std::shared_ptr<const Published> table = self->published();
        for (const auto& [name, slot] : table->slots) {
          // Not answering wins over busy, so each slot counts once: one busy, one free and one
          // busy slot whose last call failed give 1, 1 and 1, not two busy.
          const size_t at = !self->metrics_->answering(name) ? 2 : slot.status == kBusy ? 0 : 1;
          out[at].second += 1;
        }
        return out;
      });
  registry.gauge("vorna_dispatcher_queue_depth", "Requests waiting in the queue.", {}, [weak] {
    auto self = weak.lock();
    // Without a dispatcher there is no sample at all, since 0 would read as an empty queue.
    if (!self) return Samples{};
    return Samples{{{}, static_cast<double>(self->published()->queue.size())}};
  });
  registry.constant("vorna_dispatcher_queue_capacity",
                    "Requests the queue takes before it refuses more.", {}, {},
                    static_cast<double>(core_.queueLimit()));
  registry.gauge("vorna_dispatcher_paused",
                 "1 while routing is paused (new requests wait, nothing is handed out).", {},
                 [weak] {
                   auto self = weak.lock();
                   if (!self) return Samples{};
                   // Each callback fetches the published table for itself, so gauges of one scrape
                   // may reflect different decisions.
                   return Samples{{{}, self->published()->settings.paused ? 1.0 : 0.0}};
                 });
  registry.gauge("vorna_dispatcher_last_event_timestamp_seconds",
                 "Unix time of the last event accepted on /wakeup (0: none yet).", {}, [weak] {
                   auto self = weak.lock();
                   if (!self) return Samples{};
                   return Samples{{{}, self->metrics_->lastEventSeconds.load()}};
                 });
}

std::string DispatcherImpl::metricsText() {
  // Concurrent first scrapes wait here until the gauges are all added, and later ones skip the
  // step.
  std::call_once(gaugesAdded_, [this] { addMetricGauges(); });
  return metrics_->registry->render();
}

Reply DispatcherImpl::HandleMetrics(std::string_view method) {
  if (method != "GET" && method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "method not allowed\n"};
  }
  return {200, std::string(metrics::kContentType), metricsText()};
}

void DispatcherImpl::countTrigger(const WakeupEvent& evt, const char* outcome) {
  const bool chat = evt.matrixSource || evt.event == "matrix_message";
  metrics_->triggers.inc({chat ? "chat" : "forge", outcome});
  // The same outcome word goes to the trigger being routed on this thread, so its record and the
  // counter agree.
  noteTriggerCounted(outcome);
}

}  // namespace vorna::dispatcher
