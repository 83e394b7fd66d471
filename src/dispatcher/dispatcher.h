#pragma once

// The dispatcher as the program uses it: configured once, then served through its router,
// fed chat messages by the sync loop, restored at start and drained in the background.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/commenter.h"
#include "dispatcher/model.h"
#include "dispatcher/routing_gate.h"
#include "dispatcher/status_view.h"
#include "dispatcher/store.h"
#include "net/http_client.h"
#include "net/http_server.h"

namespace vorna {
class CancellationToken;
}
namespace vorna::metrics {
class Registry;
}

namespace vorna::dispatcher {

class DispatcherImpl;
class WriteAccessCheck;

// Total time-out of one call of a slot's listener (the program's slot client).
inline constexpr std::chrono::seconds kSlotTimeout{5};

// The dispatcher's ties to the world. The slot client is required (the program's has
// kSlotTimeout); the other members, when empty, get the real thing.
struct DispatcherSeams {
  std::shared_ptr<net::HttpDoer> slotClient;    // shared with the background queue drains
  std::function<Timestamp()> now;               // default: the local clock
  std::function<void(const std::string&)> log;  // one line without prefix; default: discard
  std::unique_ptr<Store> store;  // default: the JSON state file at stateFile (none when empty)
  std::shared_ptr<metrics::Registry> metrics;  // what /metrics writes; default: a new one
  // Requests waiting for (or holding) the slot table at once; beyond it 503 (RoutingGate).
  int routingBound = RoutingGate::kDefaultBound;
  // The epoch this dispatcher leads by, read at each signed delivery to a slot (whose listener
  // refuses an epoch lower than the highest it has taken, so a deposed leader's deliveries are
  // refused); empty or 0: deliveries carry none, the signed text as without a shared store.
  std::function<int64_t()> epoch;
};

// What the status page needs beyond the dispatcher's own state.
struct StatusPageSettings {
  std::string forgeWebUrl;                     // "https://host": links to issues and PRs
  std::shared_ptr<net::HttpDoer> probeClient;  // asks each slot's /healthz; null: not asked
  // How long one round of probes serves every caller of the page.
  std::chrono::milliseconds probeMaxAge = std::chrono::seconds(3);
};

// Reconciliation with the forge: now and then the repository's comments are listed and every
// /claude command that reached nobody (the relay or the dispatcher was down) is routed.
struct ReconcileSettings {
  std::chrono::milliseconds interval{0};  // 0: none
  // Lists the comments and reads issue titles, as the dispatcher's own forge account.
  std::shared_ptr<net::HttpDoer> forge;
  std::string forgeUrl;
  std::string token;
};

// Everything a dispatcher is made of, fixed at construction.
struct DispatcherConfig {
  std::string repo;               // "owner/name" it registered for; routing does not filter on it
  std::string selfUrl;            // how slots reach this dispatcher (sent in dispatch payloads)
  std::string relayUrl;           // the webhook relay it registered with
  std::string matrixBotToken;     // forwarded to slots in payloads that carry a room; may be empty
  std::vector<SlotConfig> slots;  // a name given twice keeps its last configuration
  // The dispatcher's own forge account; per-slot commenters are derived from it for slots
  // with a token of their own.
  std::shared_ptr<ForgejoCommenter> commenter;
  std::string stateFile;         // empty: no persistence
  bool roomBoundMatrix = false;  // chat routing mode: `bound` (true) or `any`
  // Issue comments are routed only for users with write access; null: every commenter.
  std::shared_ptr<WriteAccessCheck> writeAccess;
  // Signs every delivery to a slot; /slot/free, /slot/opened-pr and /broadcast (but from
  // loopback) then take signed requests only. Empty: unsigned, and every request is taken.
  std::string dispatchSecret;
  StatusPageSettings statusPage;
  DispatcherSeams seams;
  std::size_t queueLimit = kQueueLimit;  // the requests the queue takes before it refuses more
  // A queue drain goes on while a request waits and an available slot it has not tried
  // remains; off: one request a drain.
  bool drainAll = false;
  // A /claude stop (or cancel) on work that only waits removes its queue entry and says so.
  bool cancelQueued = false;
  // Slot health known in advance: a background probe of every slot's /healthz (the status
  // page's prober) every kProbeInterval; routing and the queue drain try answering slots first
  // and pass over one whose last check failed less than kRecentFailure ago.
  bool slotHealth = false;
  // A slot busy for longer than this is stopped and freed, with one comment on its issue;
  // zero: no limit.
  std::chrono::seconds taskDeadline{0};
  ReconcileSettings reconcile = {};
  // The pieces of work (running or waiting) one requester may hold; beyond it a new request is
  // refused with a comment. 0: no limit.
  std::size_t maxPerRequester = 0;
  // A drain takes the oldest request of the requester who has waited longest.
  bool fairDrain = false;
};

// GET / and /status: the status page; GET /status.json: `view` as JSON (405 for other methods).
net::ServerResponse statusPage(const net::ServerRequest& request);
net::ServerResponse statusJson(const net::ServerRequest& request,
                               const std::function<StatusView()>& view);
// With slotHealth: how long after one round of probes ended the next one starts.
inline constexpr std::chrono::seconds kProbeInterval{2};
// With a task deadline: how often the busy slots are looked at.
inline constexpr std::chrono::seconds kDeadlineCheckInterval{1};

// The router between the forge / chat and the agent slots (see docs/architecture.md).
class Dispatcher {
 public:
  explicit Dispatcher(DispatcherConfig config);  // no I/O
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Every endpoint on its exact path; the routes keep the dispatcher's state alive.
  net::Router Router();
  // The chat sync loop's message callback: "!claude" lines become requests.
  void onMatrixMessage(const std::string& roomId, const std::string& sender,
                       const std::string& body);
  // Restores the saved table and queue; once, before serving. Failures are logged. Then
  // routes again the triggers a crash cut short.
  void load();
  // A trigger from elsewhere than /wakeup and the chat loop (reconciliation): recorded, routed
  // once by its comment id, as DispatcherImpl::takeTrigger says.
  void takeTrigger(const WakeupEvent& evt, TriggerSource source, std::optional<int64_t> commentId);
  // A queue drain on a thread of its own; waitForDrains until none runs.
  void startDrain();
  void waitForDrains();
  // The background checks the options ask for (slot health: one round of probes on the
  // calling thread first, bounded by the probe client's time-out; task deadline); once, after
  // load(). stopBackground ends and joins them.
  void startBackground();
  void stopBackground();
  // With reconciliation: a run at once, then one every interval until `stop` is cancelled; a
  // failed run is logged and the next interval tries again. Returns at once without it.
  void reconcile(const CancellationToken& stop);
  // One run; false when it failed (logged) or there is no reconciliation.
  bool reconcileOnce();
  // One check of the task deadline (as the background one does every second).
  void checkDeadlines();
  // Slots, queue and decisions as the status page shows them.
  StatusView statusView() const;
  // Copies of the slot table and the queue, taken under the table lock.
  std::map<std::string, SlotState> slotsSnapshot() const;
  std::vector<QueuedWork> queueSnapshot() const;

 private:
  std::shared_ptr<DispatcherImpl> impl_;
};

}  // namespace vorna::dispatcher
