#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/dispatch_router.h"
#include "agent/thoughts.h"
#include "agent/wakeup_filters.h"
#include "agent/wakeup_pending.h"
#include "base/cancellation.h"
#include "base/metrics.h"
#include "net/dispatch_signature.h"
#include "net/http_server.h"

namespace vorna {

class LineWriter;
class MatrixSyncer;

inline constexpr std::chrono::minutes kPendingTTL{10};
inline constexpr size_t kMaxWakeupBody = size_t{1} << 20;

// The listener's server: the given address (every interface by default) and port, bodies up
// to 1 MiB.
net::HttpServerOptions wakeupServerOptions(int port, std::string host = "0.0.0.0");

struct WakeupListenerConfig {
  std::string slot;  // empty when unknown
  EventFilters filters;
  std::string eventPipe;
  std::string onDispatch;
  PendingQueue::Clock clock;  // the time for the recovery buffer's TTL
  PendingQueue::Bounds pendingBounds;
  ThoughtsTiming thoughtsTiming;
  std::chrono::milliseconds pipeTimeout = kEventPipeTimeout;
  // When set, the listener fails closed: unsigned, it takes only one well-formed JSON object
  // of the relay's kinds (issue_comment, pull_request_closed, action_run); every other body
  // needs a signature under this secret for this slot (`slot`), made within 5 minutes of
  // `clock` and not seen before, and of an epoch no lower than the highest taken since the
  // listener started (no epoch counts as 0; see net/dispatch_signature.h). Empty: every body
  // is taken.
  std::string dispatchSecret;
  // What GET /metrics writes; the listener adds its families. Default: a registry of its own.
  std::shared_ptr<metrics::Registry> metrics;
  // With the secret: unsigned bodies are refused too (a listener behind a dispatcher).
  bool signedOnly = false;
  // Cancelled once the listener shuts down: /healthz then answers 503 "shutting down", so
  // that a listener starting meanwhile waits for the port instead of taking this one for a
  // running listener (and the dispatcher sends it nothing more). Null: never.
  std::shared_ptr<const CancellationToken> shuttingDown;
};

// The kinds the relay posts, which a listener with a dispatch secret takes unsigned.
bool isRelayKind(std::string_view kind);

// Why a listener with a dispatch secret refuses `body` when it comes unsigned; nullopt when
// it takes it.
std::optional<std::string> unsignedRefusal(std::string_view body);

// The listener's HTTP surface and event handling: /wakeup, /pending, /healthz, /thoughts and
// the chat callback of its Matrix loop. Shared, because handlers still running after the
// server stopped, and the Matrix loop, keep it alive.
class WakeupListener : public std::enable_shared_from_this<WakeupListener> {
 public:
  // WAKEUP lines go to `wakeupOut`; lines for standard error to `log`.
  static std::shared_ptr<WakeupListener> create(WakeupListenerConfig config,
                                                std::shared_ptr<LineWriter> wakeupOut, LogLine log);

  // The Matrix loop whose rooms grow with the "matrix_room_id" of posted events; set before
  // serving.
  void setMatrix(std::shared_ptr<MatrixSyncer> syncer);

  net::Router routes();

  // One event posted to /wakeup, whatever its body holds; `source` tells who may have written
  // it (the event pipe shows it accordingly). False when its WAKEUP line could not be
  // written.
  bool handleWakeup(const std::string& body, EventSource source = EventSource::kTrusted);
  // One chat message of the Matrix loop.
  void handleChat(const std::string& roomId, const std::string& sender, const std::string& text);
  // An error of the chat loop (a failed sync or join, or the loop's end).
  void chatError() { chatErrors_.inc(); }
  // False while WAKEUP lines fail to be written (until one is written again).
  bool wakeupLogWritable() const { return !writeFailing_.load(); }
  const metrics::Registry& metrics() const { return *metrics_; }

  WakeupListener(WakeupListenerConfig config, std::shared_ptr<LineWriter> wakeupOut, LogLine log);

 private:
  // Why a request to /wakeup is refused for want of a valid dispatch signature; nullopt
  // when it is taken, with `source` set to who may have written it.
  std::optional<std::string> signatureRefusal(const net::ServerRequest& request,
                                              EventSource& source);
  void keep(std::string_view event);
  bool writeWakeup(std::string_view event);

  const WakeupListenerConfig config_;
  std::shared_ptr<LineWriter> wakeupOut_;
  LogLine log_;
  PendingQueue pending_;
  DispatchRouter router_;
  std::shared_ptr<MatrixSyncer> matrix_;
  std::unique_ptr<net::SignatureCheck> signatures_;  // with a dispatch secret
  std::atomic<bool> writeFailing_{false};            // the last WAKEUP line could not be written

  enum class Outcome { kLogged, kFiltered, kRefused, kUnwritten };
  void countEvent(std::string_view kind, Outcome outcome);
  std::atomic<std::atomic<double>*> eventCells_[8][4] = {};
  const std::shared_ptr<metrics::Registry> metrics_;
  metrics::Counter& events_;
  metrics::Counter& pipeWrites_;
  metrics::Counter& hookRuns_;
  metrics::Counter& chatErrors_;
};

}  // namespace vorna
