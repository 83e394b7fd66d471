#include "service/service.h"

#include <fmt/format.h>

#include "base/error.h"
#include "matrix/sync.h"
#include "net/http_server.h"
#include "net/lan_ip.h"
#include "sys/out_of_memory.h"

namespace vorna::service {

Service::Service(ServiceLines lines, Log log, ShutdownBounds bounds)
    : lines_(std::move(lines)), log_(std::move(log)), bounds_(bounds), signals_([] {
        // Before the watcher's thread starts, so that it and every later thread inherit the
        // blocked signals and only the watcher receives them.
        sys::blockTerminationSignals();
        sys::ignoreBrokenPipe();
        return sys::TerminationWatcher();
      }()) {}

Service::~Service() {
  signals_.withdraw();
  stopBackground();
  deregister();  // a start that failed after registering
}

std::string Service::lanBaseUrl(int port, const std::function<std::string()>& lanIP,
                                const std::string& context) {
  try {
    return fmt::format("http://{}:{}", lanIP ? lanIP() : net::lanIP(), port);
  } catch (const Error& e) {
    throw wrap(context, e);
  }
}

void Service::registerWithRelay(net::HttpFactory& http, const std::string& relayUrl,
                                const AgentRegistration& registration,
                                RelayRefresher::Report report) {
  try {
    auto client = http.client(std::nullopt, net::Redirects::kSameOrigin);
    RelayClient(*client, relayUrl).relayCall("POST", registration);
  } catch (const Error& e) {
    throw wrap("registering with relay", e);
  }
  http_ = &http;
  relayUrl_ = relayUrl;
  registration_ = registration;
  // The refresh's requests end with the shutdown, so stopping it never waits for a relay.
  std::shared_ptr<net::HttpDoer> refreshClient =
      http.cancellableClient(std::nullopt, net::Redirects::kSameOrigin, stopping_);
  refresher_ = std::make_unique<RelayRefresher>(std::move(refreshClient), relayUrl, registration,
                                                std::move(report));
}

void Service::startChatLoop(std::shared_ptr<MatrixSyncer> loop) {
  chat_ = std::thread([this, loop = std::move(loop)] {
    sys::guardThread("the chat loop", [&] {
      try {
        loop->Run(*stopping_);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        // A start-up request cut short by the shutdown is no failure worth a line.
        if (!stopping_->cancelled()) log_(lines_.chatExited + e.what());
      }
    });
  });
}

void Service::afterRequests(std::function<void()> join) { joins_.push_back(std::move(join)); }

void Service::deregister() {
  if (!registration_ || deregistered_) return;
  deregistered_ = true;
  try {
    // Not cancelled by the shutdown (the relay should hear of it, or it keeps posting to a
    // closed port), but bounded: a relay that does not answer cannot hold the shutdown.
    auto client = http_->client(bounds_.deregister, net::Redirects::kSameOrigin);
    RelayClient(*client, relayUrl_).relayCall("DELETE", *registration_);
    if (!lines_.deregistered.empty()) log_(lines_.deregistered);
  } catch (const Error& e) {
    log_(lines_.deregisterFailed + e.what());
  }
}

void Service::stopOnSignal(std::shared_ptr<net::HttpServer> server) {
  signals_.onSignal([this, server] {
    shutdownStart_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    log_(lines_.shuttingDown);
    stopping_->cancel();
    // While the port is still held: a service started right after this one cannot have its
    // fresh registration undone by this one's late DELETE.
    deregister();
    server->stop();
  });
}

void Service::serve(net::HttpServer& server) {
  try {
    server.wait();
  } catch (const Error&) {
    signals_.withdraw();  // from here on a signal simply ends the process
    stopBackground();
    deregister();
    throw;
  }
  // The watcher is done with the deregistration and the stop by the time serving ended.
  using std::chrono::steady_clock;
  const steady_clock::time_point start{steady_clock::duration(shutdownStart_.load())};
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(start + bounds_.grace - steady_clock::now());
  if (!server.waitForRequests(std::max(left, std::chrono::milliseconds(0)))) {
    overdue_->cancel();
    server.waitForRequests(bounds_.cutOff);
  }
  overdue_->cancel();  // what the background work still has in flight ends now
  stopBackground();
  signals_.waitUntilHandled();
}

void Service::stopBackground() {
  stopping_->cancel();
  if (refresher_) refresher_->stop();
  for (const auto& join : joins_) join();
  joins_.clear();
  if (chat_.joinable()) chat_.join();
}

}  // namespace vorna::service
