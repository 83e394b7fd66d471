/*
 * Answers a dispatcher's health checks and wake-ups over loopback HTTP, keeps what was posted, and
 * can refuse or stall on request. The constructor builds the routes and starts the server; its
 * handlers and the methods a test calls share one State behind a mutex. A /healthz or /wakeup
 * request passes through State::record, which logs it, parks it while its path is held and then
 * applies the delay, before the handler answers. To freeze a moment, call hold(), then
 * waitUntilHeld(), then release(). slotMain runs the same class as a process.
 */
#include "standins/slot.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"

namespace vorna::standins {

struct Slot::State {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> events;
  std::vector<std::vector<net::HttpHeader>> eventHeaders;
  std::vector<std::string> requests;
  // Set before the server starts and not changed afterwards, so record() may read it without the
  // lock.
  std::chrono::milliseconds answerAfter{0};
  std::string heldPath;
  int held = 0;  // requests waiting for release()
  int refuseStatus = 0;
  std::string refuseBody;

  void record(const net::ServerRequest& request) {
    std::unique_lock lock(mu);
    // Logged before any hold or delay, so requests() already shows a request that is still
    // unanswered.
    requests.push_back(request.method + " " + request.path);
    if (!heldPath.empty() && request.path == heldPath) {
      ++held;
      changed.notify_all();
      // The wait gives up the mutex, so release() and other requests can proceed while this one is
      // parked.
      changed.wait(lock, [&] { return heldPath != request.path; });
      --held;
    }
    // Sleeping with the mutex held would make one slow answer block the other requests and the
    // accessors.
    lock.unlock();
    if (answerAfter.count() > 0) std::this_thread::sleep_for(answerAfter);
  }
};

void Slot::refuseWakeup(int status, std::string body) {
  std::lock_guard lock(state_->mu);
  state_->refuseStatus = status;
  state_->refuseBody = std::move(body);
}

Slot::Slot(std::string name) : Slot(std::move(name), Options()) {}

Slot::Slot(std::string name, Options options)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
  state_->answerAfter = options.answerAfter;
  net::ServerResponse health;
  health.headers.push_back({"Content-Type", "application/json"});
  const std::string reported = options.reportedName.empty() ? name_ : options.reportedName;
  health.body = toJson(JsonRecord{{"slot", reported}, {"status", "ok"}}) + "\n";
  net::Router router;
  router
      .handle("/healthz",
              [health, state = state_](const net::ServerRequest& request) {
                state->record(request);
                return health;
              })
      .handle("/wakeup",
              [state = state_](const net::ServerRequest& request) {
                state->record(request);
                if (request.method != "POST") {
                  return net::ServerResponse::text(405, "method not allowed\n");
                }
                std::lock_guard lock(state->mu);
                // Read after record() returns, so a refusal set while the request was held already
                // applies to it.
                if (state->refuseStatus != 0) {
                  return net::ServerResponse::text(state->refuseStatus, state->refuseBody);
                }
                state->events.push_back(request.body);
                state->eventHeaders.push_back(request.headers);
                return net::ServerResponse{};
              })
      .handle("/events", [state = state_](const net::ServerRequest&) {
        net::ServerResponse response;
        response.headers.push_back({"Content-Type", "application/json"});
        std::lock_guard lock(state->mu);
        // Bodies are pasted in unparsed: {"a":1} and {"b":2} give [{"a":1},{"b":2}], and no events
        // give [].
        response.body = "[";
        for (size_t i = 0; i < state->events.size(); ++i) {
          response.body += (i ? "," : "") + state->events[i];
        }
        response.body += "]\n";
        return response;
      });
  net::HttpServerOptions serverOptions;
  serverOptions.port = options.port;
  server_ = std::make_unique<net::HttpServer>(std::move(router), std::move(serverOptions));
  port_ = server_->start();
}

// A handler parked in record() has no time limit of its own, so it is let go before server_ is
// destroyed.
Slot::~Slot() { release(); }

void Slot::hold(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->heldPath = path;
}

bool Slot::waitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->held > 0; });
}

void Slot::release() {
  std::lock_guard lock(state_->mu);
  state_->heldPath.clear();
  state_->changed.notify_all();
}

std::string Slot::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Slot::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
}

std::vector<std::vector<net::HttpHeader>> Slot::eventHeaders() const {
  std::lock_guard lock(state_->mu);
  return state_->eventHeaders;
}

std::vector<std::string> Slot::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

void Slot::stop() { server_->stop(); }

int slotMain(const std::vector<std::string>& args) {
  return runStandin("slot", [&](std::shared_ptr<void>& keep) {
    const StandinArgs parsed(args, {}, {"--name", "--port"});
    if (parsed.value("--name").empty()) throw Error("usage: slot --name NAME [--port N]");
    Slot::Options options;
    options.port = parsed.port();
    auto slot = std::make_shared<Slot>(parsed.value("--name"), options);
    // Without this reference the slot, and its server with it, would be destroyed when the lambda
    // returns.
    keep = slot;
    return slot->url();
  });
}

}  // namespace vorna::standins
