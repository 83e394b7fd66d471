// The dispatcher's HTTP surface, as plain functions of method and body.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "dispatcher/dispatcher_impl.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher {
namespace {

// Longest part of an event or broadcast body that is parsed. Longer bodies are cut here rather
// than refused for size, so an oversized JSON object normally loses its closing brace and fails as
// invalid JSON.
constexpr std::size_t kMaxEventBytes = 65536;

// Ends the text with a newline, which callers therefore leave out of their messages.
Reply textReply(int status, std::string_view message) {
  return {status, "text/plain; charset=utf-8", std::string(message) + "\n"};
}

Reply jsonReply(const JsonRecord& value) { return {200, "application/json", toJson(value) + "\n"}; }

const Reply kMethodNotAllowed = textReply(405, "method not allowed");

// The dispatcher's 503s; their replies carry Retry-After (toServerResponse).
Reply tableBusy() { return textReply(503, "too many requests waiting for the slot table"); }
// Answers a change that could not be stored. As a 503 it asks the sender to repeat the request
// later.
Reply notSaved() {
  return textReply(503, "not saved: this dispatcher may no longer write its store");
}

// The first JSON value of a body (anything after it is ignored); throws on a malformed one.
JsonMap firstJsonValue(std::string_view body) {
  // The braces matter: with parentheses this line would declare a function instead of a stream.
  std::istringstream in{std::string(body)};
  JsonMap value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    // Turns the JSON library's exception into Error, the one type the handlers catch. An empty
    // body ends up here too.
    throw Error(e.what());
  }
  return value;
}

}  // namespace

// Whether a peer ("ip:port", "[ip6]:port") is this machine.
bool peerIsLoopback(std::string_view remote) {
  std::string_view host = remote;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? 0 : host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.starts_with("::ffff:")) host.remove_prefix(7);
  return host.starts_with("127.") || host == "::1";
}

namespace {

// Event kinds that mean something to a slot beyond a message: a broadcast, which a slot takes
// signed, must not carry them.
bool reservedForSlots(std::string_view kind) {
  // Compared without regard to ASCII case, so "Dispatch" is reserved just as "dispatch" is.
  const std::string lower = asciiLower(kind);
  return lower == "dispatch" || lower == "stop" || lower == "matrix_message" ||
         lower == "issue_comment" || lower == "pull_request_closed" || lower == "action_run";
}

// Turns a handler's Reply into the server's response. An empty content type adds no header, as
// with the bare `{}` that handlers return on success, and Retry-After is added here so that no
// handler has to remember it.
net::ServerResponse toServerResponse(Reply reply) {
  net::ServerResponse out;
  out.status = reply.status;
  if (!reply.contentType.empty()) out.headers.push_back({"Content-Type", reply.contentType});
  if (reply.status == 503) {
    out.headers.push_back({"Retry-After", std::to_string(RoutingGate::kRetryAfterSeconds)});
  }
  out.body = std::move(reply.body);
  return out;
}

}  // namespace

// Returns the refusal to send, or nullopt to let the request go on. Nullopt alone does not mean
// the request was signed: `isSigned` becomes true only after a signature was checked and held.
// Callers that treat signed requests differently must look at that flag.
std::optional<Reply> DispatcherImpl::refuseUnsigned(const net::ServerRequest& request,
                                                    bool loopbackPasses, bool& isSigned) {
  isSigned = false;
  // Without a dispatch secret there is nothing to check against. Other methods pass as well,
  // because the handlers behind this check answer them with 405 themselves.
  if (!incoming_ || request.method != "POST") return std::nullopt;
  const std::string time = request.header(net::kSignatureTimeHeader);
  const std::string signature = request.header(net::kSignatureHeader);
  const std::string delivery = request.header(net::kDeliveryHeader);
  const std::string recipient = request.header(net::kRecipientHeader);
  const std::string epoch = request.header(net::kEpochHeader);
  const net::SignatureFields fields{time, signature, delivery, recipient, epoch};
  std::optional<std::string> refusal;
  if (!fields.present()) {
    // Loopback excuses only a missing signature. A local caller that sends one which does not hold
    // is still refused below.
    if (loopbackPasses && peerIsLoopback(request.remoteAddress)) return std::nullopt;
    refusal = "no signature";
  } else {
    // The check covers the whole body as received, before any handler cuts it to kMaxEventBytes,
    // and uses the dispatcher's own clock.
    refusal = incoming_->refusal(request.body, fields, now_().at);
  }
  if (!refusal) {
    isSigned = true;
    return std::nullopt;
  }
  // The exact reason goes to the log only; the caller gets the same 401 text whichever check
  // failed.
  logf("dispatcher: refused {} from {}: {}", request.path, request.remoteAddress, *refusal);
  return textReply(401, "invalid or missing signature");
}

// Builds the route table. Handlers that need the dispatcher capture `self`, a shared pointer, so
// it lives as long as the router or a pending afterSent callback does. That requires the object to
// be owned by a shared_ptr already when this is called.
net::Router DispatcherImpl::Router() {
  std::shared_ptr<DispatcherImpl> self = shared_from_this();
  using Request = net::ServerRequest;
  net::Router router;
  router
      .handle("/wakeup",
              [self](const Request& r) {
                // The relay does not sign: an unsigned event is taken as it comes; a signature,
                // when there is one, must hold.
                bool isSigned = false;
                if (!r.header(net::kSignatureHeader).empty()) {
                  if (auto refused = self->refuseUnsigned(r, false, isSigned)) {
                    return toServerResponse(*refused);
                  }
                }
                // `isSigned` stays false for an unsigned event, and HandleWakeup decides by event
                // kind whether that is enough.
                return toServerResponse(self->HandleWakeup(r.method, r.body, isSigned));
              })
      .handle("/slot/free",
              [self](const Request& r) {
                // Loopback is no excuse here: once a secret is set, a slot on the same machine
                // must sign its reports too.
                bool isSigned = false;
                if (auto refused = self->refuseUnsigned(r, false, isSigned)) {
                  return toServerResponse(*refused);
                }
                // Set by freeSlot only when the slot was freed and the change saved, so a refused
                // or failed report starts no drain.
                bool freed = false;
                net::ServerResponse response =
                    toServerResponse(self->freeSlot(r.method, r.body, freed));
                // The drain starts once the caller has its answer.
                if (freed) response.afterSent = [self] { self->startDrain(); };
                return response;
              })
      .handle("/slot/opened-pr",
              [self](const Request& r) {
                bool isSigned = false;
                if (auto refused = self->refuseUnsigned(r, false, isSigned)) {
                  return toServerResponse(*refused);
                }
                return toServerResponse(self->HandleSlotOpenedPR(r.method, r.body));
              })
      .handle("/slots",
              [self](const Request& r) { return toServerResponse(self->HandleSlots(r.method)); })
      .handle("/queue",
              [self](const Request& r) { return toServerResponse(self->HandleQueue(r.method)); })
      .handle("/broadcast",
              [self](const Request& r) {
                // The one route here that lets an unsigned POST from loopback through while a
                // secret is set.
                bool isSigned = false;
                if (auto refused = self->refuseUnsigned(r, true, isSigned)) {
                  return toServerResponse(*refused);
                }
                return toServerResponse(self->HandleBroadcast(r.method, r.body));
              })
      .handle("/operator/cancel",
              [self](const Request& r) {
                if (auto refused = self->refuseOperator(r)) return toServerResponse(*refused);
                // The handler reports through this flag whether a drain should follow, and as with
                // /slot/free it starts after the answer is sent.
                bool drain = false;
                net::ServerResponse response =
                    toServerResponse(self->HandleOperatorCancel(r.body, drain));
                if (drain) response.afterSent = [self] { self->startDrain(); };
                return response;
              })
      .handle("/operator/free",
              [self](const Request& r) {
                if (auto refused = self->refuseOperator(r)) return toServerResponse(*refused);
                bool drain = false;
                net::ServerResponse response =
                    toServerResponse(self->HandleOperatorFree(r.body, drain));
                if (drain) response.afterSent = [self] { self->startDrain(); };
                return response;
              })
      .handle("/pause",
              [self](const Request& r) {
                // An operator's control: with the dispatch secret signed, from loopback too.
                bool isSigned = false;
                if (auto refused = self->refuseUnsigned(r, false, isSigned)) {
                  return toServerResponse(*refused);
                }
                return toServerResponse(self->HandlePause(r.method, r.body, true, r.remoteAddress));
              })
      .handle("/resume",
              [self](const Request& r) {
                bool isSigned = false;
                if (auto refused = self->refuseUnsigned(r, false, isSigned)) {
                  return toServerResponse(*refused);
                }
                // True only if routing was paused before. Resuming a dispatcher that is already
                // running answers normally but starts no drains.
                bool resumed = false;
                net::ServerResponse response = toServerResponse(
                    self->HandlePause(r.method, r.body, false, r.remoteAddress, &resumed));
                // What waited is handed out once the caller has its answer, as many requests
                // as there are free slots: the drains held back while paused.
                if (resumed) response.afterSent = [self] { self->startDrain(true); };
                return response;
              })
      .handle("/healthz", [](const Request&) { return net::ServerResponse{}; })
      .handle("/metrics",
              [self](const Request& r) { return toServerResponse(self->HandleMetrics(r.method)); });
  addStatusRoutes(router);
  return router;
}

// Handles one event in a fixed order: method, JSON, a place at the gate, then routing by kind. A
// body that cannot be parsed is turned away before it takes up a place at the gate. Unknown kinds
// are logged and answered like accepted ones, so their sender has no cause to repeat them.
Reply DispatcherImpl::HandleWakeup(std::string_view method, std::string_view body,
                                   bool signedEvent) {
  if (method != "POST") return kMethodNotAllowed;
  WakeupEvent evt;
  try {
    evt = decodeWakeupEvent(body.substr(0, kMaxEventBytes));
  } catch (const Error&) {
    return textReply(400, "invalid JSON");
  }
  // Only the events that are routed wait for the slot table.
  const bool routed = evt.event == "issue_comment" || evt.event == "matrix_message" ||
                      evt.event == "pull_request_closed";
  // Held until the function returns, so the whole routing of the event happens under this pass.
  RoutingGate::Pass pass(gate_, routed);
  if (!pass.admitted()) return tableBusy();
  // Recorded after admission: an event turned away as 503 does not move the time, while an
  // admitted event of an ignored kind does.
  metrics_->lastEventSeconds.store(
      std::chrono::duration<double>(now_().at.time_since_epoch()).count());
  if (evt.event == "issue_comment") {
    // The comment id is read from the same cut body as the event and may be absent. With a
    // reconciler, a comment is taken only if relayTriggerIsNew accepts it; without one, each
    // comment event is taken.
    if (const std::optional<int64_t> id = commentIdOf(body.substr(0, kMaxEventBytes));
        !reconciler_ || relayTriggerIsNew(evt, id)) {
      takeTrigger(evt, TriggerSource::kRelay, id);
    }
  } else if (evt.event == "matrix_message") {
    // Only writers may start work; a chat event names no forge author, so under the check one
    // must come from a holder of the dispatch secret, whether it names a forge issue or not (a
    // slot given the work acts with its own forge token either way).
    if (writeAccess_ && !signedEvent) {
      // Affects only the wording of the log, the decision and the reply. The event is refused in
      // both cases.
      const bool forIssue = !evt.repo.empty() || evt.issue != 0;
      logf("dispatcher: refused unsigned matrix_message for issue={} repo={} from user {}",
           evt.issue, evt.repo, quote(evt.user));
      decided("refused",
              forIssue ? fmt::format("refused: an unsigned chat event for issue {} of {}",
                                     evt.issue, evt.repo)
                       : fmt::format("refused: an unsigned chat event from {}", quote(evt.user)),
              evt.repo, evt.issue);
      return textReply(403, forIssue ? "a chat event for a forge issue needs a signature"
                                     : "a chat event needs a signature");
    }
    takeTrigger(evt, TriggerSource::kChat, std::nullopt);
  } else if (evt.event == "pull_request_closed") {
    handlePullRequestClosed(evt);
  } else if (evt.event == "action_run") {
    logf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.repo,
         evt.branch, evt.status);
  } else {
    logf("dispatcher: ignoring event type {}", quote(evt.event));
  }
  // Refused by a shared store: the sender should try again, and reach whoever leads it now.
  if (persistence_.refused()) return notSaved();
  return {};
}

// Marks a slot free on its own report. The slot need not be busy: repeating the report gives the
// same answer and sets `freed` again.
Reply DispatcherImpl::freeSlot(std::string_view method, std::string_view body, bool& freed) {
  if (method != "POST") return kMethodNotAllowed;
  std::string name;
  try {
    // A malformed body leaves the name empty, as a missing field does, so one 400 below covers
    // both.
    name = jsonStringField(firstJsonValue(body), "slot");
  } catch (const Error&) {
  }
  if (name.empty()) return textReply(400, "slot is required");
  RoutingGate::Pass pass(gate_);
  if (!pass.admitted()) return tableBusy();
  {
    auto lock = tableLock();
    // Must come before core_.freeSlot, which clears the assignment's start time.
    if (SlotState* slot = core_.slot(name)) observeBusyTime(*slot);
    if (!core_.freeSlot(name)) return textReply(404, "unknown slot");
  }
  // Runs after the table lock's scope has closed. If saving fails, `freed` stays false and the
  // router starts no drain.
  if (!save()) return notSaved();
  logf("dispatcher: slot {} marked free", name);
  decided("freed", fmt::format("freed: {} reported its work done", name));
  freed = true;
  return {};
}

// Serves both /pause and /resume, chosen by `pause`. `resumed` may be null; otherwise it tells the
// caller whether this call ended a pause. Requests are validated before the gate, and the settings
// change before they are saved.
Reply DispatcherImpl::HandlePause(std::string_view method, std::string_view body, bool pause,
                                  const std::string& peer, bool* resumed) {
  if (method != "POST") return kMethodNotAllowed;
  // Without the dispatch secret nothing can be signed: only this machine may switch routing.
  if (!incoming_ && !peerIsLoopback(peer)) {
    logf("dispatcher: refused {} from {}: not from this machine, and no dispatch secret is set",
         pause ? "/pause" : "/resume", peer);
    return textReply(403,
                     "without a dispatch secret, routing is paused and resumed only from "
                     "this machine");
  }
  std::string reason;
  // An empty or blank body is allowed and means no reason. A body sent to /resume is checked by
  // the same rules, though its reason is then discarded.
  if (!trimSpace(body).empty()) {
    try {
      const JsonMap value = parseJson(body);
      // An array such as [1] is valid JSON but has no fields to read, so it is refused like
      // malformed input.
      if (!value.is_object()) throw Error("not an object");
      reason = std::string(trimSpace(jsonStringField(value, "reason")));
    } catch (const Error&) {
      return textReply(400, "invalid JSON");
    }
  }
  constexpr std::size_t kMaxReason = 200;
  // The cast keeps bytes of 0x80 and above from being refused. Where char is signed, the UTF-8
  // byte 0xC3 would be -61 and pass for a control character. Newline (0x0A), tab (0x09) and DEL
  // (0x7F) are refused, which keeps the reason on one line in the log.
  if (charCount(reason) > kMaxReason || std::any_of(reason.begin(), reason.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return textReply(400, "the reason must be one line of at most 200 characters");
  }
  RoutingGate::Pass pass(gate_);
  if (!pass.admitted()) return tableBusy();
  // Held to the end of the function, across the save, so that two concurrent switches are saved in
  // the order they took effect. It is taken before the table lock; keep that order.
  std::lock_guard order(settingsMu_);
  RoutingSettings settings;
  std::size_t waiting = 0;
  {
    auto lock = tableLock();
    settings = settings_;
    // Read before `settings` is overwritten below, while it still holds the previous state.
    if (resumed) *resumed = !pause && settings.paused;
    if (pause) {
      // Pausing again keeps the time of the first pause but replaces the reason, even with an
      // empty one.
      if (!settings.paused) settings.pausedAt = now_();
      settings.paused = true;
      settings.pauseReason = reason;
    } else {
      settings = {};
    }
    // The settings and the core's flag change under one hold of the table lock, so no holder of
    // that lock sees them disagree.
    settings_ = settings;
    core_.setPaused(settings.paused);
    waiting = core_.queue().size();
  }
  // Works on the local copy, after the table lock is released. A failed save does not undo the
  // switch: it stays in effect, and the reply says so with "saved": false.
  const bool saved = persistence_.saveSettings(settings);
  if (pause) {
    logf("dispatcher: routing paused by {}{}{}", peer, reason.empty() ? "" : ": " + quote(reason),
         saved ? "" : " (not saved)");
    decided("paused", reason.empty()
                          ? std::string("paused: new requests wait in the queue")
                          : fmt::format("paused: new requests wait in the queue ({})", reason));
  } else {
    logf("dispatcher: routing resumed by {} ({} waiting){}", peer, requests(waiting),
         saved ? "" : " (not saved)");
    decided("resumed", fmt::format("resumed: {} waiting", requests(waiting)));
  }
  // Members are written in the order they are added here, and clients can compare the text
  // exactly, as the tests do.
  JsonRecord out = JsonRecord::object();
  out["paused"] = settings.paused;
  out["pause_reason"] = settings.pauseReason;
  // A zero time means not paused and is shown as null rather than as a date.
  out["paused_at"] = settings.pausedAt.isZero() ? JsonRecord(nullptr)
                                                : JsonRecord(formatRfc3339(settings.pausedAt));
  out["queue_length"] = waiting;
  out["saved"] = saved;
  return jsonReply(out);
}

// Records the pull request a slot has opened. The slot keeps its assignment, so no drain follows.
Reply DispatcherImpl::HandleSlotOpenedPR(std::string_view method, std::string_view body) {
  if (method != "POST") return kMethodNotAllowed;
  std::string name;
  int64_t pr = 0;
  try {
    JsonMap value = firstJsonValue(body);
    name = jsonStringField(value, "slot");
    pr = jsonIntField(value, "pr");
  } catch (const Error&) {
    // A bad "pr" can throw after the name was read; clearing it makes the whole report count as
    // incomplete.
    name.clear();
  }
  if (name.empty() || pr < 1) return textReply(400, "slot and pr are required");
  RoutingGate::Pass pass(gate_);
  if (!pass.admitted()) return tableBusy();
  {
    auto lock = tableLock();
    if (!core_.recordOpenedPr(name, pr)) return textReply(404, "unknown slot");
  }
  if (!save()) return notSaved();
  logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return {};
}

Reply DispatcherImpl::HandleSlots(std::string_view method) const {
  if (method != "GET") return kMethodNotAllowed;
  // The table as of the last decision: a read never waits for one in progress.
  const std::shared_ptr<const Published> table = published();
  return jsonReply(slotsReply(table->slots, table->queue.size()));
}

Reply DispatcherImpl::HandleQueue(std::string_view method) const {
  if (method != "GET") return kMethodNotAllowed;
  return jsonReply(queueReply(published()->queue));
}

// Sends one payload to each slot, busy or free, without passing the gate or taking the table lock.
// Delivery failures are counted in the reply and do not change its 200 status.
Reply DispatcherImpl::HandleBroadcast(std::string_view method, std::string_view body) {
  if (method != "POST") return kMethodNotAllowed;
  std::string payload;
  try {
    // Rejects JSON that is not an object and supplies the event kind "broadcast" when the body
    // names none.
    payload = buildBroadcastEvent(body.substr(0, kMaxEventBytes));
  } catch (const Error&) {
    return textReply(400, "invalid JSON");
  }
  // Signed, a broadcast passes every listener's check: it must not pose as work.
  if (incoming_) {
    // Checks the payload that will be sent rather than the body that came in, so the kind tested
    // is the one slots would see.
    const JsonMap object = parseJson(payload);
    const auto it = object.find("event");
    const std::string kind = it != object.end() && it->is_string() ? it->get<std::string>() : "";
    if (reservedForSlots(kind)) {
      logf("dispatcher: refused broadcast of event kind {}", quote(kind));
      return textReply(400, "a broadcast cannot carry the event kind " + quote(kind));
    }
  }
  // The slots as of the last decision (their addresses never change).
  const std::map<std::string, SlotState> slots = published()->slots;
  int sent = 0;
  int failed = 0;
  for (const auto& [name, slot] : slots) {
    // Each delivery has its own try block, so a slot that does not answer cannot keep the later
    // ones from getting the event.
    try {
      slotClient_.deliver(slot.config, payload);
      ++sent;
    } catch (const std::exception& e) {
      ++failed;
      logf("dispatcher: broadcast to slot {} failed: {}", name, e.what());
    }
  }
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  JsonRecord out = JsonRecord::object();
  out["failed"] = failed;
  out["sent"] = sent;
  return jsonReply(out);
}

}  // namespace vorna::dispatcher
