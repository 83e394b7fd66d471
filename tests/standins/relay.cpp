/*
 * Runs an HTTP server where listeners register, and sends events on to the registrations they
 * match. Events come in on "/events" or through post, and both ways meet in State::take, which
 * holds the event while paused or passes it to forward; resume sends the held ones through forward
 * too. One mutex guards the registrations, the switches and the held events, and it is released
 * before any request goes out. The server's handlers and the Relay object share one State.
 */
#include "standins/relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace vorna::standins {
namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr std::chrono::seconds kForwardTimeout{30};

// An issue of 0 with an empty branch is accepted and read by matches as a wildcard. repo and url
// must be present, since without them there is nothing to match or nowhere to send.
AgentRegistration decodeRegistration(const std::string& body) {
  const JsonMap value = parseJson(body);
  AgentRegistration registration{jsonStringField(value, "repo"), jsonIntField(value, "issue"),
                                 jsonStringField(value, "branch"), jsonStringField(value, "url")};
  if (registration.repo.empty() || registration.url.empty()) {
    throw Error("repo and url are required");
  }
  return registration;
}

// The repository must agree first; after that one condition is enough. With issue 12 and branch
// "fix" both set, an event for issue 12 matches, and so does an "action_run" on "fix", but not
// another kind of event that names only the branch.
bool matches(const AgentRegistration& r, const JsonMap& event) {
  if (r.repo != jsonStringField(event, "repo")) return false;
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

struct Relay::State {
  mutable std::mutex mu;
  std::vector<AgentRegistration> registrations;
  std::vector<RegisterCall> calls;
  bool paused = false;
  bool twice = false;
  bool commentIds = true;
  std::vector<std::string> held;  // events taken while paused, in order
  net::HttpClient client{std::chrono::milliseconds(kForwardTimeout)};

  // Calls that decode are recorded even when they change nothing: a second POST of the same
  // registration adds no duplicate, and a DELETE of an unknown one removes nothing. Both get the
  // same answer as a call that had an effect. A body that fails to decode is refused before it is
  // recorded.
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
    calls.push_back({request.method, request.body, registration});
    auto it = std::find(registrations.begin(), registrations.end(), registration);
    if (request.method == "POST" && it == registrations.end()) {
      registrations.push_back(registration);
    } else if (request.method == "DELETE" && it != registrations.end()) {
      registrations.erase(it);
    }
    return {};
  }

  // Takes an event: held while paused (nothing delivered), else delivered. Throws
  // vorna::Error when it is not a JSON object.
  std::vector<Delivery> take(const std::string& body, bool* wasHeld = nullptr) {
    if (!parseJson(body).is_object()) throw Error("the event must be a JSON object");
    {
      // The test of paused and the append share one lock, and resume clears the flag and takes the
      // list under the same mutex, so no event is left behind in held by a resume that runs at the
      // same time.
      std::lock_guard lock(mu);
      if (wasHeld != nullptr) *wasHeld = paused;
      if (paused) {
        held.push_back(body);
        return {};
      }
    }
    return forward(body);
  }

  std::vector<Delivery> forward(std::string body) {
    JsonMap event = parseJson(body);
    std::vector<std::string> targets;
    bool again = false;
    {
      // The targets and switches are copied under the lock and the sending happens without it. A
      // listener can then call "/register" while it handles an event, and a slow one does not
      // block the other endpoints until the 30 second timeout.
      std::lock_guard lock(mu);
      for (const auto& r : registrations) {
        if (matches(r, event)) targets.push_back(r.url);
      }
      again = twice;
      if (!commentIds && event.contains("comment_id")) {
        // A relay without comment ids: the same event, re-encoded without the member.
        JsonRecord record = JsonRecord::parse(body);
        record.erase("comment_id");
        body = toJson(record);
      }
    }
    std::vector<Delivery> deliveries;
    for (const std::string& url : targets) {
      // With two matching URLs a and b and twice set, the order is a, a, b, b, and each copy gets
      // its own entry in the result.
      for (int copy = 0; copy < (again ? 2 : 1); ++copy) {
        net::HttpRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = body;
        try {
          deliveries.push_back({url, client.send(request).status, ""});
        } catch (const Error& e) {
          // A failed request is recorded with status 0 and the loop goes on, so one unreachable
          // listener does not keep the event from the rest.
          deliveries.push_back({url, 0, e.what()});
        }
      }
    }
    return deliveries;
  }

  std::vector<Delivery> resume(Held what) {
    std::vector<std::string> events;
    {
      std::lock_guard lock(mu);
      paused = false;
      events.swap(held);
    }
    std::vector<Delivery> deliveries;
    if (what == Held::kDrop) return deliveries;
    for (const std::string& body : events) {
      for (Delivery& d : forward(body)) deliveries.push_back(std::move(d));
    }
    return deliveries;
  }

  static JsonRecord deliveriesJson(const std::vector<Delivery>& deliveries) {
    JsonRecord list = JsonRecord::array();
    for (const Delivery& d : deliveries) {
      JsonRecord item = {{"url", d.url}};
      if (d.error.empty()) {
        item["status"] = d.status;
      } else {
        item["error"] = d.error;
      }
      list.push_back(std::move(item));
    }
    return list;
  }

  ServerResponse events(const ServerRequest& request) {
    if (request.method != "POST") return ServerResponse::text(405, "method not allowed\n");
    std::vector<Delivery> deliveries;
    bool wasHeld = false;
    try {
      deliveries = take(request.body, &wasHeld);
    } catch (const Error& e) {
      return ServerResponse::text(400, std::string(e.what()) + "\n");
    }
    JsonRecord answer{{"delivered", deliveriesJson(deliveries)}};
    if (wasHeld) answer["held"] = true;
    return jsonResponse(answer);
  }

  ServerResponse control(const ServerRequest& request) {
    if (request.method != "GET" && request.method != "POST") {
      return ServerResponse::text(405, "method not allowed\n");
    }
    std::optional<JsonRecord> delivered;
    if (request.method == "POST") {
      bool pause = false, resumeNow = false;
      Held what = Held::kDeliver;
      try {
        const JsonMap body = parseJson(request.body);
        if (!body.is_object()) throw Error("the body must be a JSON object");
        for (const auto& [key, value] : body.items()) {
          if (key == "held") {
            const std::string text = jsonStringField(body, "held");
            if (text != "deliver" && text != "drop") throw Error("held is deliver or drop");
            what = text == "drop" ? Held::kDrop : Held::kDeliver;
          } else if (key != "paused" && key != "twice" && key != "comment_ids") {
            throw Error("unknown member " + key);
          }
        }
        const bool hasPaused = body.contains("paused");
        const bool wantPaused = jsonBoolField(body, "paused");
        std::lock_guard lock(mu);
        if (body.contains("twice")) twice = jsonBoolField(body, "twice");
        if (body.contains("comment_ids")) commentIds = jsonBoolField(body, "comment_ids");
        pause = hasPaused && wantPaused;
        // Only a relay that is paused now gets resumed; {"paused":false} sent to a running one
        // adds no "delivered" to the answer.
        resumeNow = hasPaused && !wantPaused && paused;
        if (pause) paused = true;
      } catch (const Error& e) {
        return ServerResponse::text(400, std::string(e.what()) + "\n");
      }
      // The lock taken above ended with the try block. It has to, since resume locks the same
      // mutex, which is not recursive. The answer below takes it again and so shows the state
      // after the resume.
      if (resumeNow) delivered = deliveriesJson(resume(what));
    }
    std::lock_guard lock(mu);
    JsonRecord answer{{"comment_ids", commentIds}};
    if (delivered) answer["delivered"] = std::move(*delivered);
    answer["held"] = held.size();
    answer["paused"] = paused;
    answer["twice"] = twice;
    return jsonResponse(answer);
  }

  ServerResponse listRegistrations() const {
    JsonRecord list = JsonRecord::array();
    std::lock_guard lock(mu);
    // Each registration is encoded as text and parsed back so that it lands in the list as JSON
    // and not as a quoted string.
    for (const auto& r : registrations)
      list.push_back(JsonRecord::parse(encodeAgentRegistration(r)));
    return jsonResponse(list);
  }
};

Relay::Relay() : Relay(Options()) {}

// tls_ is set in the initializer list, before the body moves options.tls away. Each handler holds
// its own copy of the shared pointer, which keeps State alive as long as the handler exists.
Relay::Relay(Options options) : state_(std::make_shared<State>()), tls_(options.tls.has_value()) {
  net::Router router;
  router
      .handle("/register",
              [state = state_](const ServerRequest& r) { return state->registerCall(r); })
      .handle("/events", [state = state_](const ServerRequest& r) { return state->events(r); })
      .handle("/registrations",
              [state = state_](const ServerRequest&) { return state->listRegistrations(); })
      .handle("/control", [state = state_](const ServerRequest& r) { return state->control(r); });
  net::HttpServerOptions serverOptions;
  serverOptions.port = options.port;
  serverOptions.tls = std::move(options.tls);
  server_ = std::make_unique<net::HttpServer>(std::move(router), std::move(serverOptions));
  port_ = server_->start();
}

Relay::~Relay() = default;

std::string Relay::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<AgentRegistration> Relay::registrations() const {
  std::lock_guard lock(state_->mu);
  return state_->registrations;
}

std::vector<Relay::RegisterCall> Relay::registerCalls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

// An event that is not a JSON object reaches the caller here as an Error, where "/events" turns it
// into a 400.
std::vector<Relay::Delivery> Relay::post(const std::string& eventJson) {
  return state_->take(eventJson);
}

void Relay::pause() {
  std::lock_guard lock(state_->mu);
  state_->paused = true;
}

std::vector<Relay::Delivery> Relay::resume(Held held) { return state_->resume(held); }

size_t Relay::heldCount() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}

void Relay::setTwice(bool twice) {
  std::lock_guard lock(state_->mu);
  state_->twice = twice;
}

void Relay::setCommentIds(bool pass) {
  std::lock_guard lock(state_->mu);
  state_->commentIds = pass;
}

int relayMain(const std::vector<std::string>& args) {
  return runStandin("relay", [&](std::shared_ptr<void>& keep) {
    const StandinArgs parsed(args, {"--plain", "--paused", "--twice", "--no-comment-ids"},
                             {"--cert", "--key", "--port"});
    auto relay = std::make_shared<Relay>(parsed.listen());
    if (parsed.flag("--paused")) relay->pause();
    relay->setTwice(parsed.flag("--twice"));
    relay->setCommentIds(!parsed.flag("--no-comment-ids"));
    // keep holds the relay after this lambda returns; without it the last shared pointer would go,
    // and the server with it.
    keep = relay;
    return relay->url();
  });
}

}  // namespace vorna::standins
