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
#include "net/http_server.h"

namespace vorna {

class LineWriter;
class MatrixSyncer;

inline constexpr std::chrono::minutes kPendingTTL{10};
inline constexpr size_t kMaxWakeupBody = size_t{1} << 20;

// The listener's server: every interface, the given port, bodies up to 1 MiB.
net::HttpServerOptions wakeupServerOptions(int port);

struct WakeupListenerConfig {
  std::string slot;  // empty when unknown
  EventFilters filters;
  std::string eventPipe;
  std::string onDispatch;
  PendingQueue::Clock clock;  // the time for the recovery buffer's TTL
  PendingQueue::Bounds pendingBounds;
  ThoughtsTiming thoughtsTiming;
  std::chrono::milliseconds pipeTimeout = kEventPipeTimeout;
  // When set, a "dispatch" event is taken only with the dispatcher's signature under this
  // secret, made within 5 minutes of `clock`; other events are taken as they come.
  std::string dispatchSecret;
  // Cancelled once the listener shuts down: /healthz then answers 503 "shutting down", so
  // that a listener starting meanwhile waits for the port instead of taking this one for a
  // running listener (and the dispatcher sends it nothing more). Null: never.
  std::shared_ptr<const CancellationToken> shuttingDown;
};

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

  // One event posted to /wakeup, whatever its body holds. False when its WAKEUP line could
  // not be written.
  bool handleWakeup(const std::string& body);
  // One chat message of the Matrix loop.
  void handleChat(const std::string& roomId, const std::string& sender, const std::string& text);

  WakeupListener(WakeupListenerConfig config, std::shared_ptr<LineWriter> wakeupOut, LogLine log);

 private:
  // Why a request to /wakeup is refused for want of a valid dispatch signature; nullopt
  // when it is taken.
  std::optional<std::string> signatureRefusal(const net::ServerRequest& request) const;
  void keep(std::string_view event);
  bool writeWakeup(std::string_view event);

  const WakeupListenerConfig config_;
  std::shared_ptr<LineWriter> wakeupOut_;
  LogLine log_;
  PendingQueue pending_;
  DispatchRouter router_;
  std::shared_ptr<MatrixSyncer> matrix_;
  std::atomic<bool> writeFailing_{false};  // the last WAKEUP line could not be written
};

}  // namespace vorna
