#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "events/relay.h"
#include "net/http_server.h"
#include "standins/standin.h"

namespace vorna::standins {

// A stand-in webhook relay. Listeners register on "/register" (POST adds, DELETE removes the
// same registration); an event POSTed to "/events" — what the forge's webhook would bring —
// is forwarded, body unchanged, to every registered URL it matches, one request each:
// a wildcard registration (no issue, no branch) takes every event of its repository, an issue
// registration the events of that issue or pull request, a branch registration the CI
// events ("action_run") of that branch. The answer of "/events" comes after the forwarding
// and lists each delivery: {"delivered":[{"url":...,"status":200} or {"url":...,"error":...}]}.
// GET "/registrations" lists the current registrations.
//
// Faults of a real relay, for tests (and for the standalone process, over "/control"):
// - paused: events are taken (the answer lists no deliveries and says "held") and kept, in
//   order, until resume, which delivers them or drops them, as a relay that was down would;
// - twice: every event is delivered twice to each matching URL, one after the other;
// - comment ids: an "issue_comment" event may carry the forge's comment id as the member
//   "comment_id"; with comment ids off the relay strips it, as a relay that has none would.
// POST "/control" takes a JSON object with any of {"paused":bool, "held":"deliver"|"drop"
// (what resuming does with the held events, default deliver), "twice":bool,
// "comment_ids":bool} and answers the state, as GET "/control" does:
// {"comment_ids":..,"held":<events held>,"paused":..,"twice":..}, plus "delivered" listing
// the deliveries of the held events when a resume delivered them.
class Relay {
 public:
  using Options = ListenOptions;

  // One call of "/register".
  struct RegisterCall {
    std::string method;  // "POST" or "DELETE"
    std::string body;    // as received
    AgentRegistration registration;
  };

  // One forwarded event.
  struct Delivery {
    std::string url;
    int status = 0;     // 0 when the request failed
    std::string error;  // the failure, when it failed
  };

  Relay();  // plain HTTP on any free port
  explicit Relay(Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>" (or http)
  int port() const { return port_; }

  std::vector<AgentRegistration> registrations() const;
  std::vector<RegisterCall> registerCalls() const;

  // Forwards an event as if the forge had sent it; the same as a POST to "/events". While
  // paused nothing is delivered and the answer is empty.
  std::vector<Delivery> post(const std::string& eventJson);

  // What resume does with the events held while paused.
  enum class Held { kDeliver, kDrop };
  void pause();
  std::vector<Delivery> resume(Held held = Held::kDeliver);  // the deliveries it made
  size_t heldCount() const;
  void setTwice(bool twice);
  void setCommentIds(bool pass);  // on by default

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
  bool tls_ = false;
};

// `vorna-standins relay (--cert FILE --key FILE | --plain) [--port N] [--paused] [--twice]
// [--no-comment-ids]`
int relayMain(const std::vector<std::string>& args);

}  // namespace vorna::standins
