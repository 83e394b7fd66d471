#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/blocking.h"
#include "base/cancellation.h"
#include "base/rfc3339.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/background_tasks.h"
#include "dispatcher/commenter.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/dispatcher_metrics.h"
#include "dispatcher/listener_prober.h"
#include "dispatcher/model.h"
#include "dispatcher/periodic_task.h"
#include "dispatcher/permission_check.h"
#include "dispatcher/reconcile.h"
#include "dispatcher/routing_core.h"
#include "dispatcher/routing_gate.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/state_json.h"
#include "dispatcher/status_view.h"
#include "dispatcher/store.h"
#include "events/wakeup_event.h"
#include "forge/forgejo_client.h"
#include "forge/repo_comments.h"
#include "net/dispatch_signature.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace vorna::dispatcher {

// Whether a peer ("ip:port", "[ip6]:port") is this machine.
bool peerIsLoopback(std::string_view remote);

// An endpoint's answer, independent of the HTTP server that writes it.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;

  bool operator==(const Reply&) const = default;
};

// The forge comment id an event carries as its extra member "comment_id" (a positive whole
// number, or such a number as decimal text); nullopt when it carries none or another value.
std::optional<int64_t> commentIdOf(std::string_view body);

// What stands behind the Dispatcher: the routing core (slot table, queue, reservations)
// under the one table lock `mu_`, and the effects around it: the slot client, the
// acknowledger and the persistence (whose save lock may be taken while holding `mu_`, never
// the other way round; see store.h for the crash-ordering rule). Routing decisions hold `mu_`
// across their slot calls; forge comments happen after it is released.
class DispatcherImpl : public std::enable_shared_from_this<DispatcherImpl> {
 public:
  explicit DispatcherImpl(DispatcherConfig config);
  // Waits for background queue drains still running.
  ~DispatcherImpl();
  DispatcherImpl(const DispatcherImpl&) = delete;
  DispatcherImpl& operator=(const DispatcherImpl&) = delete;

  // What the Dispatcher forwards to (see dispatcher.h).
  net::Router Router();
  void onMatrixMessage(const std::string& roomId, const std::string& sender,
                       const std::string& body);
  void load();
  void reconcile(const CancellationToken& stop);
  bool reconcileOnce();
  // Stops and frees every slot busy for longer than the deadline.
  void checkDeadlines();
  // Every trigger goes through here: /wakeup events (kRelay), the chat loop (kChat) and
  // reconciliation (kReconcile). A /claude comment or chat request is recorded in the store
  // before it is routed and finished with its outcome after; one whose comment id is already
  // recorded (a second delivery, an edit) changes nothing but a log line and a "duplicate"
  // decision. Anything else (an ordinary comment, a bot's) is handled as it comes. Without a
  // store nothing is recorded. Call without locks held.
  void takeTrigger(const WakeupEvent& evt, TriggerSource source, std::optional<int64_t> commentId);
  // tryDrainQueue on a thread of its own; `all`: this drain goes on as with `drainAll_`.
  void startDrain(bool all = false);
  void waitForDrains();  // until no background drain runs
  void startBackground();
  void stopBackground();
  // Asks each slot's /healthz (in parallel, without the table lock) when the page has a probe
  // client.
  StatusView statusView() const;
  std::map<std::string, SlotState> slotsSnapshot() const;
  std::vector<QueuedWork> queueSnapshot() const;

  // The epoch for the signing of deliveries (DispatcherSeams::epoch; 0: none).
  int64_t deliveryEpoch() const { return epoch_ ? epoch_() : 0; }

  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) const {
    log_(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  // The latest routing decisions with their reasons, for the status page.
  const DecisionLog& decisions() const { return decisions_; }

  // The counters of the decision points, and GET /metrics: the registry's text with the
  // slots by state, the queue and the time of the last event read from the state as of now.
  DispatcherMetrics& metrics() { return *metrics_; }
  std::string metricsText();
  Reply HandleMetrics(std::string_view method);

  // The dispatch payload for a slot (no lock: configurations never change).
  std::string dispatchMsg(std::string_view intent, const std::string& slotName,
                          const WakeupEvent& evt) const;

  // Issue-comment routing and queue admission. `recovered`: the forge's comment id, when
  // reconciliation found the comment (its author is the forge's).
  void handleIssueComment(const WakeupEvent& evt, std::optional<int64_t> recovered = std::nullopt);
  // Triggers (triggers.cpp). Whether the event is one (a /claude comment not by a bot, a chat
  // request); routing it as /wakeup would; routing a recorded one and recording its outcome.
  static bool isTrigger(const WakeupEvent& evt);
  // `recovered`: the comment id of a trigger reconciliation found (see handleIssueComment).
  void route(const WakeupEvent& evt, std::optional<int64_t> recovered = std::nullopt);
  void routeTrigger(TriggerRecord trigger);
  // At start: triggers recorded but not finished are routed again unless the table shows they
  // got where they were going.
  void replayUnfinishedTriggers();
  // The request (event as received and intent) of the newest kept trigger that gave the work
  // on `repo` and `issue` to a slot by `assignedAt`; nullopt when the store kept none.
  std::optional<QueuedWork> keptRequest(const std::string& repo, int64_t issue,
                                        const Timestamp& assignedAt);
  // What routing decided, for the trigger being routed on this thread (no-ops otherwise).
  static void noteTriggerDecision(const std::string& kind, const std::string& reason);
  static void noteTriggerSlot(const std::string& slot);
  static void noteTriggerCounted(const char* outcome);
  static void noteTriggerUnconfirmed();

  void dispatchIssue(const std::string& intent, const WakeupEvent& evt);

  // Queue drain, stop and release.
  // One drain; with `drainAll_` it goes on while a request waits and a slot it has not
  // yet tried is available.
  void tryDrainQueue(bool all = false);
  // Takes the oldest request to the first available slot not in `passedOver` (a slot that
  // fails is added to it); false when there was nothing to take.
  bool drainStep(std::set<std::string>& passedOver);
  void stopSlotForIssue(const std::string& repo, int64_t issue);
  // With mu_ held: sends the stop for the slot's work (a failure is logged, the stop stands)
  // and counts the time it was busy; the caller frees it.
  void sendStop(const SlotState& slot);
  // With `cancelQueued_`: drops the queued request for work no slot has (saved); false when
  // none waits or a slot is on it.
  bool cancelQueuedWork(const std::string& repo, int64_t issue);
  void handlePullRequestClosed(const WakeupEvent& evt);

  // Slot health and task deadlines (background).
  // What routing knows of the slots in advance; nullopt without the option.
  std::optional<RoutingCore::Health> health() const;
  // One round of probes, its outcomes recorded in the table; a drain when a slot came back
  // while requests wait.
  void probeRound();
  // Runs one background round; a failure is logged and the next round comes all the same.
  void logFailure(const char* what, const std::function<void()>& check);

  // Matrix routing.
  void handleMatrixMessage(const WakeupEvent& evt);
  bool isRoomBound(const std::string& roomId) const;
  void dispatchMatrixBound(const std::string& intent, const WakeupEvent& evt);

  // load: the table and queue as saved; the decisions and the waiting times of what still
  // waits, as the store kept them.
  void restoreTable(const DispatcherState& stored);
  void restoreHistory();
  // Saves the table and queue; failures are logged. False only when the store refused it
  // (kSaveRefused): what follows from it must then not be acknowledged.
  bool save();

  // The endpoints' work. `signedEvent`: the request carried a valid signature under the dispatch
  // secret.
  Reply HandleWakeup(std::string_view method, std::string_view body, bool signedEvent = false);
  Reply HandleSlotOpenedPR(std::string_view method, std::string_view body);
  Reply HandleSlots(std::string_view method) const;
  Reply HandleQueue(std::string_view method) const;
  Reply HandleBroadcast(std::string_view method, std::string_view body);

  // With the dispatch secret, the refusal of a POST that is not signed for the dispatcher
  // (loopback passes unsigned when `loopbackPasses`); nullopt when it is taken. `isSigned`
  // tells whether it carried a valid signature.
  std::optional<Reply> refuseUnsigned(const net::ServerRequest& request, bool loopbackPasses,
                                      bool& isSigned);
  // The operator's endpoints: POST only, signed with the dispatch secret or, without one,
  // from loopback; nullopt when the request is taken.
  std::optional<Reply> refuseOperator(const net::ServerRequest& request);
  // /operator/cancel {"repo","issue"} and /operator/free {"slot"}; `drain`: a drain is due
  // once the caller has its answer.
  Reply HandleOperatorCancel(std::string_view body, bool& drain);
  Reply HandleOperatorFree(std::string_view body, bool& drain);
  // /slot/free without the queue drain it starts; `freed` tells whether one is due.
  Reply freeSlot(std::string_view method, std::string_view body, bool& freed);
  // POST /pause and /resume from `peer`: the routing settings changed and kept in the store.
  // `resumed`: set when a paused dispatcher was resumed (a drain is due).
  Reply HandlePause(std::string_view method, std::string_view body, bool pause,
                    const std::string& peer, bool* resumed = nullptr);

  enum class Outcome { kFollowUp, kPrOwner, kAssigned, kQueued, kUpdated, kFull, kOverShare };
  struct Decision {
    Outcome outcome = Outcome::kFull;
    std::string slot;             // for deliveries
    std::size_t queueLength = 0;  // after admission
    // Why no slot took it (queued or updated): what happened per slot, in plain words;
    // empty when every slot was simply busy.
    std::string why = {};
    // Queued while routing is paused, and the operator's reason.
    bool paused = false;
    std::string pauseReason = {};
    std::size_t held = 0;  // kOverShare: the pieces of work its requester holds
  };

  // All with mu_ held.
  void waitForDrainOf(std::unique_lock<std::mutex>& lock, const std::string& repo, int64_t issue);
  // New work for a free slot, with mu_ held: checks the slot's identity, records the
  // assignment (`assign`) and saves it, then asks the slot to start; when the delivery fails
  // the slot and the queue are put back as they were and saved again. True when delivered.
  bool assignAndDeliver(std::string_view label, SlotState& slot, const std::string& payload,
                        const std::function<void(SlotState&)>& assign);
  void assignNewWork(SlotState& slot, const WakeupEvent& evt);
  Decision decide(const std::string& intent, const WakeupEvent& evt);
  Decision admit(const std::string& intent, const WakeupEvent& evt);
  Decision overShare(const WakeupEvent& evt) const;

  // Without locks.
  // Whether the commenter may have a /claude command acted on: the forge must have the
  // comment (its author then replaces the event's user) and the author write access. A
  // refusal is logged, and acknowledged on the forge when the comment is there.
  bool commenterMayAct(WakeupEvent& evt, std::optional<int64_t> knownComment);

  // Reconciliation (reconcile_run.cpp).
  void setUpReconciler(ReconcileSettings settings);
  // A comment found on the forge, routed as the relay would have delivered it.
  void takeRecovered(const forge::RepoComment& comment);
  // A relay delivery of a /claude comment: false when it must not be routed (its comment was
  // taken already). `commentId`: the id the relay passed, when it passed one.
  bool relayTriggerIsNew(const WakeupEvent& evt, std::optional<int64_t> commentId);
  // Remembers a comment id as taken; false when it was already.
  bool rememberCommentId(int64_t id);
  // Gives up an id remembered above: the forge did not confirm the comment that named it.
  void forgetCommentId(int64_t id);
  void decided(std::string kind, std::string reason, const std::string& repo = {},
               int64_t issue = 0);
  void recordDecision(const Decision& decision, const WakeupEvent& evt);
  void addStatusRoutes(net::Router& router);
  void report(const Decision& decision, const std::string& intent, const WakeupEvent& evt);
  void addMetricGauges();
  void countTrigger(const WakeupEvent& evt, const char* outcome);
  // How long the slot has been busy, when it is (with mu_ held, before it is freed).
  void observeBusyTime(const SlotState& slot);

  const std::string repo_;
  const std::string selfUrl_;
  const std::string relayUrl_;
  const std::string matrixBotToken_;
  const bool roomBoundMatrix_;
  const bool drainAll_;
  const bool cancelQueued_;
  const bool slotHealth_;
  const std::chrono::seconds taskDeadline_;
  const std::shared_ptr<WriteAccessCheck> writeAccess_;
  const std::string dispatchSecret_;
  std::unique_ptr<net::SignatureCheck> incoming_;  // requests signed for the dispatcher
  const std::function<Timestamp()> now_;
  const std::function<void(const std::string&)> log_;
  const std::function<int64_t()> epoch_;
  const std::shared_ptr<DispatcherMetrics> metrics_;
  // The effects around the routing core: deliveries to slots, acknowledgements on the forge.
  const SlotClient slotClient_;
  const Acknowledger acks_;

  // The table lock, taken as a wait (a server worker waiting for it is stood in for). Every
  // release publishes the table as it then is, for the readers that do not wait for it.
  class TableLock : public std::unique_lock<std::mutex> {
   public:
    explicit TableLock(const DispatcherImpl& d)
        : std::unique_lock<std::mutex>((lockWaiting(d.mu_), d.mu_), std::adopt_lock), d_(d) {}
    ~TableLock() {
      if (owns_lock()) d_.publish();
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    void unlock() {
      d_.publish();
      std::unique_lock<std::mutex>::unlock();
    }

   private:
    const DispatcherImpl& d_;
  };
  TableLock tableLock() const { return TableLock(*this); }

  // The table as of the last release of its lock.
  struct Published {
    std::map<std::string, SlotState> slots;
    std::vector<QueuedWork> queue;
    RoutingSettings settings;
  };
  void publish() const;  // with mu_ held
  std::shared_ptr<const Published> published() const;

  mutable std::mutex mu_;
  mutable std::mutex publishedMu_;  // taken only to swap or copy the pointer
  mutable std::shared_ptr<const Published> published_;
  RoutingCore core_;          // the slot table, the queue and the drains' reservations
  RoutingSettings settings_;  // mirrored into core_'s paused flag (mu_)
  std::mutex settingsMu_;     // serialises pause and resume; taken before mu_
  std::condition_variable reservationEnded_;
  Persistence persistence_;  // the store, and the order in which snapshots reach it

  DecisionLog decisions_;
  const StatusPageSettings statusPage_;
  // The status page's probe of the listeners, through a slot client of its own (its own
  // time-out, no counts); null without a probe client.
  const std::shared_ptr<ListenerProber> prober_;
  mutable RoutingGate gate_;
  std::once_flag gaugesAdded_;

  BackgroundTasks drains_;
  std::vector<SlotConfig> probeSlots_;  // every slot, for the background probe
  PeriodicTask probes_;                 // with slotHealth_
  PeriodicTask deadlines_;              // with a task deadline

  // Reconciliation; null without it.
  std::shared_ptr<net::HttpDoer> reconcileHttp_;
  std::unique_ptr<forge::ForgejoClient> reconcileForge_;
  std::unique_ptr<Reconciler> reconciler_;
  std::atomic<const CancellationToken*> stopping_{nullptr};  // the running loop's
  std::atomic<int64_t> recovered_{0};
  mutable std::mutex reconcileMu_;
  std::optional<Timestamp> cursor_;   // where the next run lists from (less the overlap)
  std::optional<Timestamp> lastRun_;  // when the last run ended well
  std::string lastRunError_;          // why the last run failed; empty when it did not
  std::map<int64_t, std::chrono::system_clock::time_point> commentIds_;  // comments taken
};

}  // namespace vorna::dispatcher
