/*
 * Encodes a registration as JSON, sends it to the relay, and repeats that from a background
 * thread. The second RelayRefresher constructor wraps the send in an attempt for the first, which
 * starts the thread on State::loop(). The loop waits out the interval, runs the attempt without
 * the mutex and reports the outcome with it held. stop() sets stopping under that mutex, wakes the
 * loop, then joins or detaches the thread.
 */
#include "events/relay.h"

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "net/http_call.h"
#include "net/http_client.h"
#include "sys/out_of_memory.h"

namespace vorna {

std::string encodeAgentRegistration(const AgentRegistration& registration) {
  JsonRecord body = JsonRecord::object();
  body["repo"] = registration.repo;
  if (registration.issue != 0) body["issue"] = registration.issue;
  if (!registration.branch.empty()) body["branch"] = registration.branch;
  body["url"] = registration.url;
  return toJson(body);
}

std::string relayRegisterUrl(std::string_view relayBaseUrl) {
  return std::string(relayBaseUrl) + "/register";
}

RelayClient::RelayClient(net::HttpDoer& http, std::string baseUrl)
    : http_(&http), baseUrl_(std::move(baseUrl)) {}

void RelayClient::relayCall(std::string_view method, const AgentRegistration& registration) const {
  net::sendChecked(*http_,
                   net::jsonRequest(std::string(method), relayRegisterUrl(baseUrl_),
                                    encodeAgentRegistration(registration)),
                   {.who = "relay", .limit = 300, .text = net::ReplyText::kAsIs});
}

struct RelayRefresher::State {
  Attempt attempt;
  Report report;
  std::chrono::milliseconds interval;
  std::mutex mu;
  std::condition_variable wake;  // stopping_ set
  std::condition_variable idle;  // an attempt ended
  bool stopping = false;
  bool attempting = false;

  // Called with `mu` held after an attempt.
  void attemptEnded(const std::exception* failure) {
    attempting = false;
    idle.notify_all();
    // Still under mu, so stop() cannot set stopping while a report runs. For the same reason
    // report must not call stop(), which locks mu.
    if (!stopping) report(failure);
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (wake.wait_for(lock, interval, [this] { return stopping; })) return;
      attempting = true;
      // stop() needs mu to set stopping and to time its wait while the attempt runs.
      lock.unlock();
      bool failed = false;
      try {
        attempt();
      } catch (const std::exception& e) {
        failed = true;
        // Retaken inside the handler because e, passed on by pointer, may end with it.
        lock.lock();
        attemptEnded(&e);
      }
      // Outside the try, so that an exception from report is not taken for a failed attempt.
      if (!failed) {
        lock.lock();
        attemptEnded(nullptr);
      }
    }
  }
};

RelayRefresher::RelayRefresher(Attempt attempt, Report report, std::chrono::milliseconds interval)
    : state_(std::make_shared<State>()) {
  state_->attempt = std::move(attempt);
  state_->report = std::move(report);
  state_->interval = interval;
  // Started last, since the loop reads the fields set above.
  thread_ = std::thread(
      [state = state_] { sys::guardThread("the relay refresh", [&] { state->loop(); }); });
}

RelayRefresher::RelayRefresher(std::shared_ptr<net::HttpDoer> http, std::string relayBaseUrl,
                               AgentRegistration registration, Report report,
                               std::chrono::milliseconds interval)
    : RelayRefresher(
          [http = std::move(http), relayBaseUrl = std::move(relayBaseUrl),
           registration = std::move(registration)] {
            RelayClient(*http, relayBaseUrl).relayCall("POST", registration);
          },
          std::move(report), interval) {}

RelayRefresher::~RelayRefresher() { stop(); }

void RelayRefresher::stop() {
  std::lock_guard<std::mutex> joinLock(joinMu_);
  bool idle;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->wake.notify_all();
    // True at once if the loop is between attempts.
    idle =
        state_->idle.wait_for(lock, kRelayRefreshStopGrace, [this] { return !state_->attempting; });
  }
  // A later call finds the thread already joined or detached, and a thread cannot join itself.
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  if (idle) {
    thread_.join();
  } else {
    thread_.detach();  // it holds what it needs; nothing is reported once stopping
  }
}

}  // namespace vorna
