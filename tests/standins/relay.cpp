/*
 * Takes JSON events over HTTP and posts each one on to the URLs registered for it. The constructor
 * routes /register, /events and /registrations to one shared State, which holds the registrations
 * and a log of the register calls under a mutex. An event is parsed, matched against the
 * registrations and sent to the matching URLs in turn, and the outcome of each delivery is
 * reported back. post() takes the same way without HTTP.
 */
#include "standins/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace vorna::standins {
namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr std::chrono::seconds kForwardTimeout{30};

AgentRegistration decodeRegistration(const std::string& body) {
  const JsonMap value = parseJson(body);
  AgentRegistration registration{jsonStringField(value, "repo"), jsonIntField(value, "issue"),
                                 jsonStringField(value, "branch"), jsonStringField(value, "url")};
  // The Error becomes a 400 in registerCall. Issue and branch may stay unset, which matches()
  // reads as 0 and "".
  if (registration.repo.empty() || registration.url.empty()) {
    throw Error("repo and url are required");
  }
  return registration;
}

// The repo must be equal; issue and branch are then alternatives. A registration with issue 7 and
// branch "fix" takes events of issue 7 and also action_run events on "fix", but not a comment on
// issue 8.
bool matches(const AgentRegistration& r, const JsonMap& event) {
  if (r.repo != jsonStringField(event, "repo")) return false;
  // With neither issue nor branch, the registration takes all events of its repo.
  if (r.issue == 0 && r.branch.empty()) return true;
  if (r.issue != 0 && r.issue == jsonIntField(event, "issue")) return true;
  return !r.branch.empty() && jsonStringField(event, "event") == "action_run" &&
         r.branch == jsonStringField(event, "branch");
}

ServerResponse jsonResponse(const JsonRecord& value) {
  ServerResponse response;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = toJson(value) + "\n";
  return response;
}

}  // namespace

// Held through a shared_ptr by the Relay and by each route handler, so it lives as long as the
// last of them.
struct Relay::State {
  mutable std::mutex mu;
  std::vector<AgentRegistration> registrations;
  std::vector<RegisterCall> calls;
  net::HttpClient client{std::chrono::milliseconds(kForwardTimeout)};

  ServerResponse registerCall(const ServerRequest& request) {
    if (request.method != "POST" && request.method != "DELETE") {
      return ServerResponse::text(405, "method not allowed\n");
    }
    AgentRegistration registration;
    try {
      registration = decodeRegistration(request.body);
    } catch (const Error& e) {
      return ServerResponse::text(400, std::string(e.what()) + "\n");
    }
    std::lock_guard lock(mu);
    // Logged before the list is changed, so a repeated POST or a DELETE of something unknown is
    // recorded too; requests refused above are not.
    calls.push_back({request.method, request.body, registration});
    // A POST equal to an existing registration adds nothing, which keeps one event from being
    // delivered twice for it.
    auto it = std::find(registrations.begin(), registrations.end(), registration);
    if (request.method == "POST" && it == registrations.end()) {
      registrations.push_back(registration);
    } else if (request.method == "DELETE" && it != registrations.end()) {
      registrations.erase(it);
    }
    return {};
  }

  std::vector<Delivery> forward(const std::string& body) {
    // Throws Error on unreadable JSON: events() turns that into a 400, while post() lets it reach
    // the caller.
    const JsonMap event = parseJson(body);
    std::vector<std::string> targets;
    {
      // Only the URLs are collected under the lock. Sending happens after its release, so a
      // receiver may call /register while it handles the event without blocking on mu.
      std::lock_guard lock(mu);
      for (const auto& r : registrations) {
        if (matches(r, event)) targets.push_back(r.url);
      }
    }
    std::vector<Delivery> deliveries;
    // One after the other, in order of registration; a receiver that does not answer can hold up
    // the rest for the client's timeout.
    for (const std::string& url : targets) {
      net::HttpRequest request;
      request.method = "POST";
      request.url = url;
      request.headers = {{"Content-Type", "application/json"}};
      request.body = body;
      try {
        deliveries.push_back({url, client.send(request).status, ""});
      } catch (const Error& e) {
        // A failed delivery is noted with status 0 and the reason, and the remaining targets still
        // get the event.
        deliveries.push_back({url, 0, e.what()});
      }
    }
    return deliveries;
  }

  ServerResponse events(const ServerRequest& request) {
    if (request.method != "POST") return ServerResponse::text(405, "method not allowed\n");
    std::vector<Delivery> deliveries;
    try {
      deliveries = forward(request.body);
    } catch (const Error& e) {
      return ServerResponse::text(400, std::string(e.what()) + "\n");
    }
    JsonRecord list = JsonRecord::array();
    for (const Delivery& d : deliveries) {
      JsonRecord item = {{"url", d.url}};
      // An empty error means that a response came, whatever its status; an entry carries either
      // "status" or "error".
      if (d.error.empty()) {
        item["status"] = d.status;
      } else {
        item["error"] = d.error;
      }
      list.push_back(std::move(item));
    }
    return jsonResponse(JsonRecord{{"delivered", std::move(list)}});
  }

  ServerResponse listRegistrations() const {
    JsonRecord list = JsonRecord::array();
    std::lock_guard lock(mu);
    for (const auto& r : registrations)
      list.push_back(JsonRecord::parse(encodeAgentRegistration(r)));
    return jsonResponse(list);
  }
};

Relay::Relay() : Relay(Options()) {}

// tls_ is set here, before the body moves options.tls away; url() needs it to choose the scheme.
Relay::Relay(Options options) : state_(std::make_shared<State>()), tls_(options.tls.has_value()) {
  net::Router router;
  router
      .handle("/register",
              [state = state_](const ServerRequest& r) { return state->registerCall(r); })
      .handle("/events", [state = state_](const ServerRequest& r) { return state->events(r); })
      .handle("/registrations",
              [state = state_](const ServerRequest&) { return state->listRegistrations(); });
  net::HttpServerOptions serverOptions;
  serverOptions.port = options.port;
  serverOptions.tls = std::move(options.tls);
  server_ = std::make_unique<net::HttpServer>(std::move(router), std::move(serverOptions));
  // url() uses the port that start() returns, not the one asked for.
  port_ = server_->start();
}

Relay::~Relay() = default;

std::string Relay::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy made under the lock, since requests may change the list at the same time.
std::vector<AgentRegistration> Relay::registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}

std::vector<Relay::RegisterCall> Relay::registerCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<Relay::Delivery> Relay::post(const std::string& eventJson) {
  return state_->forward(eventJson);
}

int relayMain(const std::vector<std::string>& args) {
  return runStandin("relay", [&](std::shared_ptr<void>& keep) {
    auto relay = std::make_shared<Relay>(
        StandinArgs(args, {"--plain"}, {"--cert", "--key", "--port"}).listen());
    // Hands ownership to the caller's pointer; otherwise the Relay and its server would be
    // destroyed when this lambda returns.
    keep = relay;
    return relay->url();
  });
}

}  // namespace vorna::standins
