#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "events/relay.h"
#include "net/http_factory.h"
#include "sys/signals.h"

namespace vorna {
class MatrixSyncer;
namespace net {
class HttpServer;
}
}  // namespace vorna

namespace vorna::service {

// How long a shutdown lets the requests in flight finish (deliveries, state-file writes,
// acknowledgements) before it goes on without them.
inline constexpr std::chrono::seconds kShutdownGrace{10};

// The time limits of a shutdown, counted from the signal. The relay's deregistration has a
// deadline; the requests in flight have until `grace` (deregistration included), then their
// clients are cancelled (Service::overdue()) and they get `cutOff` more. What is left after
// that (the background work's joins) ends at once, its requests being cancelled too; so the
// process ends within grace + cutOff and a few milliseconds.
struct ShutdownBounds {
  std::chrono::milliseconds deregister;
  std::chrono::milliseconds grace;
  std::chrono::milliseconds cutOff;
};
// The dispatcher's: within 11 s of SIGTERM.
inline constexpr ShutdownBounds kDispatcherShutdown{std::chrono::seconds(2), kShutdownGrace,
                                                    std::chrono::seconds(1)};
// The wakeup listener's: within 5 s of SIGTERM.
inline constexpr ShutdownBounds kListenerShutdown{std::chrono::seconds(2), std::chrono::seconds(4),
                                                  std::chrono::seconds(1)};

// The lines a service writes at the shared steps; each service has its own wording.
struct ServiceLines {
  std::string shuttingDown;      // on the first SIGINT or SIGTERM
  std::string deregistered;      // after the relay dropped the registration; "" writes nothing
  std::string deregisterFailed;  // followed by the error
  std::string chatExited;        // followed by the error that ended the chat loop
};

// The life cycle that the wakeup listener and the dispatcher share, as named steps:
//
//   Service service(lines, log);             signals: blocked in every thread, one watcher
//   service.ownUrl(...)                      the LAN URL, unless one was given
//   service.registerWithRelay(...)           registration, then its 12-hour refresh
//   service.startChatLoop(loop)              the Matrix loop, on a thread the service owns
//   service.afterRequests(join)              background work to join at shutdown
//   service.stopOnSignal(server)             from now on a signal starts the shutdown
//   service.serve(server)                    until SIGINT/SIGTERM, then the shutdown below
//
// Shutdown, in this one order: write the shutting-down line; cancel the chat loop and every
// cancellable background request; deregister at the relay while the port is still held (with
// the deadline of the ShutdownBounds); stop accepting; let the requests in flight finish (until
// the bounds' grace, then their clients are cancelled: overdue()); stop the relay refresh;
// join the background work and the chat loop's thread. serve() returns after that,
// so no thread the service started runs program code once main returns.
//
// The service owns every thread it starts; whatever a step is given must outlive serve()
// (the destructor, on an early failure, withdraws a registration made and stops and joins
// what was started: a relay must not keep posting to a service that never served).
class Service {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Blocks SIGINT and SIGTERM (call it before any thread starts), ignores SIGPIPE and starts
  // the signal watcher. Until serve() runs, a signal ends the process as usual.
  Service(ServiceLines lines, Log log, ShutdownBounds bounds = kDispatcherShutdown);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Cancelled when shutdown begins: for the clients of background loops (HttpFactory::
  // cancellableClient), so a long-poll or a relay that does not answer ends at once.
  std::shared_ptr<const CancellationToken> stopping() const { return stopping_; }
  // Cancelled when the requests in flight overran kShutdownGrace: for the clients those
  // requests use (slot deliveries, forge comments), so that they end at once after that.
  std::shared_ptr<const CancellationToken> overdue() const { return overdue_; }

  // "http://<LAN address>:<port>" from `lanIP` (net::lanIP when empty). Throws its failure
  // wrapped in `context` ("detecting LAN IP: ...").
  static std::string lanBaseUrl(int port, const std::function<std::string()>& lanIP,
                                const std::string& context);

  // Registers with the relay at `relayUrl` (relay calls have no time-out): throws
  // "registering with relay: <cause>". Then starts the refresh every kRelayRefreshInterval,
  // whose outcomes go to `report`. The registration is withdrawn at shutdown.
  void registerWithRelay(net::HttpFactory& http, const std::string& relayUrl,
                         const AgentRegistration& registration, RelayRefresher::Report report);

  // Runs the chat loop on a thread of the service's until shutdown cancels it; an error that
  // ends it is logged with the chat-exited line. Its client should come from
  // cancellableClient(..., stopping()).
  void startChatLoop(std::shared_ptr<MatrixSyncer> loop);

  // Work started by requests that must end before the process does (the dispatcher's queue
  // drains): `join` blocks until it has; called after the requests in flight finished.
  void afterRequests(std::function<void()> join);

  // From now on the first SIGINT or SIGTERM starts the shutdown, which stops `server` (whether
  // or not it has started yet).
  void stopOnSignal(std::shared_ptr<net::HttpServer> server);

  // With the server started: waits for the first SIGINT or SIGTERM and shuts down as above.
  // When serving fails instead, withdraws the registration, stops the background work and
  // throws the server's error.
  void serve(net::HttpServer& server);

 private:
  void stopBackground();
  void deregister();

  ServiceLines lines_;
  Log log_;
  const ShutdownBounds bounds_;
  // When the shutdown began (steady clock ticks), set by the signal watcher.
  std::atomic<std::chrono::steady_clock::rep> shutdownStart_{0};
  sys::TerminationWatcher signals_;
  std::shared_ptr<CancellationToken> stopping_ = std::make_shared<CancellationToken>();
  std::shared_ptr<CancellationToken> overdue_ = std::make_shared<CancellationToken>();

  net::HttpFactory* http_ = nullptr;
  std::string relayUrl_;
  std::optional<AgentRegistration> registration_;
  bool deregistered_ = false;  // the registration was withdrawn (or its withdrawal failed)
  std::unique_ptr<RelayRefresher> refresher_;
  std::thread chat_;
  std::vector<std::function<void()>> joins_;
};

}  // namespace vorna::service
