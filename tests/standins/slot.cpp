#include "standins/slot.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"

namespace vorna::standins {

struct Slot::State {
  mutable std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::string> requests;

  void record(const net::ServerRequest& request) {
    std::lock_guard lock(mu);
    requests.push_back(request.method + " " + request.path);
  }
};

Slot::Slot(std::string name) : Slot(std::move(name), Options()) {}

Slot::Slot(std::string name, Options options)
    : name_(std::move(name)), state_(std::make_shared<State>()) {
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
                state->events.push_back(request.body);
                return net::ServerResponse{};
              })
      .handle("/events", [state = state_](const net::ServerRequest&) {
        net::ServerResponse response;
        response.headers.push_back({"Content-Type", "application/json"});
        std::lock_guard lock(state->mu);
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

Slot::~Slot() = default;

std::string Slot::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> Slot::events() const {
  std::lock_guard lock(state_->mu);
  return state_->events;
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
    keep = slot;
    return slot->url();
  });
}

}  // namespace vorna::standins
