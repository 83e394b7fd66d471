#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "net/http_server.h"

namespace vorna::service {

// GET /livez and GET /readyz of a service. /livez answers 200 "ok" whenever the process
// serves requests. /readyz runs the service's checks (can it do its job?) and answers 200
// "ok", or 503 with one line per failing check ("<check>: <reason>"). Both answer any
// method but POST-like writes the same way (a probe uses GET or HEAD).
class Readiness {
 public:
  // A check returns nothing when it passes, else why it fails.
  using Check = std::function<std::optional<std::string>()>;

  // Not ready once `stopping` is cancelled: the service is shutting down and its port is
  // about to close.
  explicit Readiness(std::shared_ptr<const CancellationToken> stopping);

  void add(std::string name, Check check);
  // Adds both routes.
  void addRoutes(net::Router& router);

  // The relay registration: current until a refresh fails, current again when one succeeds.
  // A service's RelayRefresher report stores each outcome here (it may outlive this object).
  std::shared_ptr<std::atomic<bool>> relayCurrent() const { return relayCurrent_; }
  Check relayCheck() const;

  net::ServerResponse livez() const;
  net::ServerResponse readyz() const;

 private:
  std::shared_ptr<const CancellationToken> stopping_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Check>> checks_;
  std::shared_ptr<std::atomic<bool>> relayCurrent_ = std::make_shared<std::atomic<bool>>(true);
};

// Whether a file can be written into `folder`: creates a file there and removes it again.
// Nothing when it can, else the error ("cannot write in /var/lib/vorna: Read-only file
// system"). Results are kept for a second, so probes from the network cannot churn the disk.
class FolderWritable {
 public:
  explicit FolderWritable(std::string folder) : folder_(std::move(folder)) {}
  std::optional<std::string> operator()();

 private:
  std::string folder_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  std::optional<std::string> last_;
};

}  // namespace vorna::service
