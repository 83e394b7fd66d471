/*
 * Builds the dispatcher's state from its configuration and puts a thin forwarding shell around it.
 * The constructor gives missing seams their defaults and wires the clock, log and metrics into the
 * parts that share them. The live slot table and queue sit in the routing core and are read under
 * the table lock; publish copies them into an immutable table that published hands out under a
 * separate, briefly held mutex. Dispatcher passes its calls on to a shared DispatcherImpl, whose
 * destructor ends the threads that use it.
 */
#include <algorithm>
#include <new>

#include "base/error.h"
#include "dispatcher/dispatcher_impl.h"
#include "net/dispatch_signature.h"

namespace vorna::dispatcher {
namespace {

// Runs inside the constructor's initializer list, so a missing client makes construction throw
// before a half-wired dispatcher can exist.
std::shared_ptr<net::HttpDoer> required(std::shared_ptr<net::HttpDoer> slotClient) {
  if (!slotClient) throw Error("dispatcher: no slot client");
  return slotClient;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here, so
// dispatchSecret_, now_, log_, epoch_, metrics_ and statusPage_ must be declared before the
// members built from them. The slot list is not moved, because both acks_ and core_ read it. A
// store given in the seams wins over stateFile; with neither there is no persistence. Without a
// dispatch secret incoming_ stays null, and without a probe client so does prober_.
DispatcherImpl::DispatcherImpl(DispatcherConfig made)
    : repo_(std::move(made.repo)),
      selfUrl_(std::move(made.selfUrl)),
      relayUrl_(std::move(made.relayUrl)),
      matrixBotToken_(std::move(made.matrixBotToken)),
      roomBoundMatrix_(made.roomBoundMatrix),
      drainAll_(made.drainAll),
      cancelQueued_(made.cancelQueued),
      slotHealth_(made.slotHealth),
      taskDeadline_(made.taskDeadline),
      writeAccess_(std::move(made.writeAccess)),
      dispatchSecret_(std::move(made.dispatchSecret)),
      incoming_(dispatchSecret_.empty()
                    ? nullptr
                    : std::make_unique<net::SignatureCheck>(
                          dispatchSecret_, std::string(net::kDispatcherRecipient))),
      now_(made.seams.now ? std::move(made.seams.now) : localNow),
      log_(made.seams.log ? std::move(made.seams.log) : [](const std::string&) {}),
      epoch_(std::move(made.seams.epoch)),
      metrics_(std::make_shared<DispatcherMetrics>(made.seams.metrics
                                                       ? std::move(made.seams.metrics)
                                                       : std::make_shared<metrics::Registry>(),
                                                   !epoch_)),
      slotClient_(required(std::move(made.seams.slotClient)), dispatchSecret_, now_, metrics_,
                  [this] { return deliveryEpoch(); }),
      acks_(std::move(made.commenter), made.slots, log_),
      core_(made.slots, made.queueLimit),
      persistence_(made.seams.store         ? std::move(made.seams.store)
                   : made.stateFile.empty() ? nullptr
                                            : jsonStateFile(made.stateFile, now_, log_)),
      statusPage_(std::move(made.statusPage)),
      prober_(statusPage_.probeClient
                  ? std::make_shared<ListenerProber>(
                        std::make_shared<const SlotClient>(statusPage_.probeClient, "", now_),
                        statusPage_.probeMaxAge)
                  : nullptr),
      gate_(made.seams.routingBound) {
  gate_.setLog(log_);
  decisions_.keepIn(persistence_.store());
  setUpReconciler(std::move(made.reconcile));
  core_.setMaxPerRequester(made.maxPerRequester);
  core_.setFairDrain(made.fairDrain);
  publish();  // nobody else sees the table yet
}

// Background checks and drains run on threads of their own and use this object's members, so both
// must have ended before the members are destroyed.
DispatcherImpl::~DispatcherImpl() {
  stopBackground();
  drains_.wait();
}

// The clock is read at each call, so the age of a failed check is judged as of now. An empty
// result means slot health is switched off.
std::optional<RoutingCore::Health> DispatcherImpl::health() const {
  if (!slotHealth_) return std::nullopt;
  return RoutingCore::Health{now_(), kRecentFailure};
}

// Reads core_ without locking, so outside the constructor the caller must hold the table lock. The
// copy is made before publishedMu_ is taken, which keeps readers from waiting while the slots and
// queue are copied.
void DispatcherImpl::publish() const {
  std::shared_ptr<const Published> table;
  try {
    table = std::make_shared<const Published>(
        Published{core_.slots(),
                  std::vector<QueuedWork>(core_.queue().begin(), core_.queue().end()), settings_});
  } catch (const std::bad_alloc&) {
    return;  // the readers keep the previous table; the next release tries again
  }
  std::lock_guard lock(publishedMu_);
  published_ = std::move(table);
}

// The returned pointer keeps its table alive and unchanged even after a later publish replaces it,
// so a reader sees slots and queue from the same moment, though perhaps a slightly old one.
std::shared_ptr<const DispatcherImpl::Published> DispatcherImpl::published() const {
  std::lock_guard lock(publishedMu_);
  return published_;
}

// Copies the live table, not the published one; the copy is complete before the lock is released.
std::map<std::string, SlotState> DispatcherImpl::slotsSnapshot() const {
  auto lock = tableLock();
  return core_.slots();
}

std::vector<QueuedWork> DispatcherImpl::queueSnapshot() const {
  auto lock = tableLock();
  return {core_.queue().begin(), core_.queue().end()};
}

// The caller must hold the lock. The wait releases it and takes it again before returning, so
// whatever the caller read from the table earlier may have changed. It returns at once when no
// drain is handling this issue.
void DispatcherImpl::waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo,
                                    int64_t issue) {
  reservationEnded_.wait(lock, [&] { return !core_.drainingWork(repo, issue); });
}

// Must be called while the slot is still marked busy with its start time in place; once it is
// freed nothing is recorded. A slot assigned at 10:00:00 and observed at 10:01:30 records 90
// seconds. If the clock was set back in between, the negative span is recorded as 0.
void DispatcherImpl::observeBusyTime(const SlotState& slot) {
  if (slot.status != kBusy || slot.assignedAt.isZero()) return;
  const double seconds = std::chrono::duration<double>(now_().at - slot.assignedAt.at).count();
  metrics_->busyTime.observe(std::max(seconds, 0.0));
}

Dispatcher::Dispatcher(DispatcherConfig config)
    : impl_(std::make_shared<DispatcherImpl>(std::move(config))) {}

// Gives up only this object's share: the DispatcherImpl, and the joining in its destructor, lasts
// until the routes that hold it are gone too.
Dispatcher::~Dispatcher() = default;

net::Router Dispatcher::Router() { return impl_->Router(); }

void Dispatcher::onMatrixMessage(const std::string& roomId, const std::string& sender,
                                 const std::string& body) {
  impl_->onMatrixMessage(roomId, sender, body);
}

void Dispatcher::load() { impl_->load(); }
void Dispatcher::reconcile(const CancellationToken& stop) { impl_->reconcile(stop); }
bool Dispatcher::reconcileOnce() { return impl_->reconcileOnce(); }
void Dispatcher::checkDeadlines() { impl_->checkDeadlines(); }
void Dispatcher::takeTrigger(const WakeupEvent& evt, TriggerSource source,
                             std::optional<int64_t> commentId) {
  impl_->takeTrigger(evt, source, commentId);
}
void Dispatcher::startDrain() { impl_->startDrain(); }
void Dispatcher::waitForDrains() { impl_->waitForDrains(); }
void Dispatcher::startBackground() { impl_->startBackground(); }
void Dispatcher::stopBackground() { impl_->stopBackground(); }
StatusView Dispatcher::statusView() const { return impl_->statusView(); }

std::map<std::string, SlotState> Dispatcher::slotsSnapshot() const {
  return impl_->slotsSnapshot();
}

std::vector<QueuedWork> Dispatcher::queueSnapshot() const { return impl_->queueSnapshot(); }

}  // namespace vorna::dispatcher
