#include "agent/wakeup_listener.h"

#include "base/json.h"
#include "base/logger.h"
#include "base/quote.h"
#include "events/event_kind.h"
#include "events/wakeup_event.h"
#include "matrix/sync.h"
#include "net/dispatch_signature.h"
#include "sys/files.h"

namespace vorna {
namespace {

using net::ServerRequest;
using net::ServerResponse;

ServerResponse methodNotAllowed() { return ServerResponse::text(405, "method not allowed\n"); }

ServerResponse jsonResponse(std::string body) {
  ServerResponse response;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = std::move(body);
  return response;
}

// Event kinds come from the network: any other word is counted as "other" (the last).
constexpr std::string_view kKinds[] = {"action_run",    "broadcast",      "dispatch",
                                       "issue_comment", "matrix_message", "pull_request_closed",
                                       "stop",          "other"};
constexpr std::string_view kOutcomes[] = {"logged", "filtered", "refused", "unwritten"};

size_t kindIndex(std::string_view kind) {
  for (size_t i = 0; i + 1 < std::size(kKinds); ++i) {
    if (kind == kKinds[i]) return i;
  }
  return std::size(kKinds) - 1;
}

// The body as one JSON object whose top-level keys are all distinct (a receiver that took
// the first of two "event" keys and one that took the last would disagree on its kind), and
// its kind; nullopt for anything else. Read without building the document. JSON holds no NUL
// byte, and a reader that takes one for the end of its input would let what follows it (a
// forged "WAKEUP" line, say) pass unread.
std::optional<EventKind> eventObject(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return std::nullopt;
  std::optional<EventKind> outline = eventKind(body);
  if (!outline || !outline->distinctKeys) return std::nullopt;
  return outline;
}

}  // namespace

bool isRelayKind(std::string_view kind) {
  return kind == "issue_comment" || kind == "pull_request_closed" || kind == "action_run";
}

std::optional<std::string> unsignedRefusal(std::string_view body) {
  const std::optional<EventKind> event = eventObject(body);
  if (!event) return "not one JSON object";
  if (!event->named) return "no signature for an event without a kind";
  if (isRelayKind(event->kind)) return std::nullopt;
  return "no signature for event kind " + quote(event->kind);
}

net::HttpServerOptions wakeupServerOptions(int port, std::string host) {
  net::HttpServerOptions options;
  options.host = std::move(host);
  options.port = port;
  // Anyone on the network can reach /wakeup: a body is never kept beyond this size.
  options.maxBodyBytes = kMaxWakeupBody;
  options.bodyTooLargeText = "request body too large\n";
  // No read or write time-outs: a /thoughts stream or a slow client may stay indefinitely.
  options.idleTimeout = std::nullopt;
  return options;
}

std::shared_ptr<WakeupListener> WakeupListener::create(WakeupListenerConfig config,
                                                       std::shared_ptr<LineWriter> wakeupOut,
                                                       LogLine log) {
  return std::make_shared<WakeupListener>(std::move(config), std::move(wakeupOut), std::move(log));
}

WakeupListener::WakeupListener(WakeupListenerConfig config, std::shared_ptr<LineWriter> wakeupOut,
                               LogLine log)
    : config_(std::move(config)),
      wakeupOut_(std::move(wakeupOut)),
      log_(std::move(log)),
      pending_(kPendingTTL, config_.clock, config_.pendingBounds),
      router_(config_.eventPipe, config_.onDispatch, log_, config_.pipeTimeout),
      metrics_(config_.metrics ? config_.metrics : std::make_shared<metrics::Registry>()),
      events_(metrics_->counter("vorna_listener_events_total",
                                "Events by kind and outcome: logged (a WAKEUP line), filtered "
                                "(kept for /pending only), refused (no valid dispatch signature), "
                                "unwritten (the WAKEUP line could not be written).",
                                {"kind", "outcome"})),
      pipeWrites_(metrics_->counter("vorna_listener_pipe_writes_total",
                                    "Events offered to the session's event pipe, by outcome.",
                                    {"outcome"})),
      hookRuns_(metrics_->counter("vorna_listener_hook_runs_total",
                                  "On-dispatch hook runs by outcome: started, busy (one was "
                                  "running), succeeded, failed.",
                                  {"outcome"})),
      chatErrors_(metrics_->counter("vorna_listener_chat_errors_total",
                                    "Errors of the chat loop: failed syncs and joins, its end.")) {
  if (!config_.dispatchSecret.empty()) {
    // Held in memory only: the listener keeps no state of its own across restarts.
    signatures_ = std::make_unique<net::SignatureCheck>(
        config_.dispatchSecret, config_.slot, net::kMaxSeenDeliveries, net::EpochFence::kOn);
  }
  chatErrors_.declare();
  metrics_->gauge("vorna_listener_pending_events", "Events held for /pending.", {}, [this] {
    return std::vector<std::pair<metrics::LabelValues, double>>{
        {{}, static_cast<double>(pending_.size())}};
  });
  metrics_->gauge("vorna_listener_pending_bytes", "Bytes of the events held for /pending.", {},
                  [this] {
                    return std::vector<std::pair<metrics::LabelValues, double>>{
                        {{}, static_cast<double>(pending_.bytes())}};
                  });
  metrics::addBuildInfo(*metrics_);
  // The hook's thread may report after the listener's members are gone (the router, which
  // joins it, is destroyed after them): the observer keeps the registry alive itself.
  router_.setObserver([registry = metrics_, &pipe = pipeWrites_, &hook = hookRuns_](
                          const char* what, const char* outcome) {
    (std::string_view(what) == "pipe" ? pipe : hook).inc({outcome});
  });
}

void WakeupListener::countEvent(std::string_view kind, Outcome outcome) {
  const size_t k = kindIndex(kind);
  const size_t o = static_cast<size_t>(outcome);
  // Resolved once per series: the count itself is one atomic addition.
  std::atomic<double>* cell = eventCells_[k][o].load(std::memory_order_acquire);
  if (cell == nullptr) {
    cell = &events_.cell({std::string(kKinds[k]), std::string(kOutcomes[o])});
    eventCells_[k][o].store(cell, std::memory_order_release);
  }
  cell->fetch_add(1);
}

void WakeupListener::setMatrix(std::shared_ptr<MatrixSyncer> syncer) {
  matrix_ = std::move(syncer);
}

void WakeupListener::keep(std::string_view event) {
  for (size_t dropped = pending_.Enqueue(event); dropped > 0; --dropped) {
    log_("pending buffer full — dropped oldest event");
  }
}

bool WakeupListener::writeWakeup(std::string_view event) {
  std::string line;
  line.reserve(event.size() + 8);
  line.append("WAKEUP ").append(event).append("\n");
  if (wakeupOut_->line(std::move(line))) {
    writeFailing_.store(false);
    return true;
  }
  // Reported once for each run of failures (a full disk fails every line until space is
  // freed), not once per event.
  if (!writeFailing_.exchange(true)) {
    const int err = wakeupOut_->lastError();
    log_("writing WAKEUP line failed: " + (err != 0 ? sys::errnoText(err) : "write error") +
         " (further failures are not reported until a line is written again)");
  }
  return false;
}

std::optional<std::string> WakeupListener::signatureRefusal(const net::ServerRequest& request,
                                                            EventSource& source) {
  source = EventSource::kTrusted;
  if (!signatures_) return std::nullopt;
  const std::string time = request.header(net::kSignatureTimeHeader);
  const std::string signature = request.header(net::kSignatureHeader);
  const std::string delivery = request.header(net::kDeliveryHeader);
  const std::string recipient = request.header(net::kRecipientHeader);
  const std::string epoch = request.header(net::kEpochHeader);
  const net::SignatureFields fields{time, signature, delivery, recipient, epoch};
  if (!fields.present()) {
    if (config_.signedOnly) return "no signature";
    source = EventSource::kAnyone;
    return unsignedRefusal(request.body);
  }
  // What a holder of the secret sends is one JSON object too, so no line of the WAKEUP log
  // begins with anything but "WAKEUP ".
  if (!eventObject(request.body)) return "not one JSON object";
  return signatures_->refusal(request.body, fields, config_.clock());
}

bool WakeupListener::handleWakeup(const std::string& body, EventSource source) {
  keep(body);
  // The body is decoded only when something looks at its members; the count by kind reads
  // just the kind.
  const bool needFields = !config_.filters.kinds.empty() || !config_.filters.workflows.empty() ||
                          router_.active() || matrix_ != nullptr;
  const EventFields fields = needFields ? readEventFields(body) : EventFields{};
  const std::string kind = needFields ? fields.kind : readEventKind(body);
  bool written = true;
  if (config_.filters.passes(fields.kind, fields.workflow)) {
    written = writeWakeup(body);
    countEvent(kind, written ? Outcome::kLogged : Outcome::kUnwritten);
    router_.route(fields.kind, body, source);
  } else {
    countEvent(kind, Outcome::kFiltered);
  }
  // A room to follow comes from the dispatcher: an event anyone may have written adds none.
  if (matrix_ != nullptr && source == EventSource::kTrusted) matrix_->AddRoom(fields.matrixRoomId);
  return written;
}

void WakeupListener::handleChat(const std::string& roomId, const std::string& sender,
                                const std::string& text) {
  const std::string event = buildChatEvent(roomId, sender, text);
  keep(event);
  countEvent("matrix_message", writeWakeup(event) ? Outcome::kLogged : Outcome::kUnwritten);
  router_.route("matrix_message", event);
}

net::Router WakeupListener::routes() {
  auto self = shared_from_this();
  net::Router router;
  router.handle("/wakeup", [self](const ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed();
    // Any body is taken except one nested so deep that decoding it could exhaust a stack.
    if (!jsonDepthWithin(request.body)) {
      self->log_("refused event from " + request.remoteAddress + ": nested deeper than " +
                 std::to_string(kMaxJsonDepth) + " levels");
      return ServerResponse::text(
          400, "event nested deeper than " + std::to_string(kMaxJsonDepth) + " levels\n");
    }
    // A dispatch becomes a prompt in the session: only the dispatcher may send one. A refused
    // event leaves no trace beyond this line (no WAKEUP line, no /pending entry, no pipe, no
    // hook).
    EventSource source = EventSource::kTrusted;
    if (auto refusal = self->signatureRefusal(request, source)) {
      self->countEvent(readEventKind(request.body), Outcome::kRefused);
      self->log_("refused event from " + request.remoteAddress + ": " + *refusal);
      return ServerResponse::text(401, "invalid or missing dispatch signature\n");
    }
    // The sender learns when its event could not be written to the WAKEUP log.
    if (!self->handleWakeup(request.body, source)) {
      return ServerResponse::text(500, "could not write the event to the WAKEUP log\n");
    }
    return ServerResponse{};
  });
  router.handle("/pending", [self](const ServerRequest& request) {
    if (request.method != "GET") return methodNotAllowed();
    // The slot's tokens are for the session beside the listener only.
    return jsonResponse(pendingAnswer(self->pending_.Drain(), request.fromLoopback()
                                                                  ? PendingReader::kLocal
                                                                  : PendingReader::kRemote));
  });
  router.handle("/healthz", [self](const ServerRequest&) {
    const bool going = self->config_.shuttingDown && self->config_.shuttingDown->cancelled();
    ServerResponse response;
    if (!self->config_.slot.empty()) {
      response = jsonResponse(toJson(JsonMap{{"slot", self->config_.slot},
                                             {"status", going ? "shutting down" : "ok"}}) +
                              "\n");
    }
    if (going) response.status = 503;
    return response;
  });
  router.handle("/metrics", [self](const ServerRequest& request) {
    if (request.method != "GET" && request.method != "HEAD") return methodNotAllowed();
    ServerResponse response;
    response.headers.push_back({"Content-Type", std::string(metrics::kContentType)});
    response.body = self->metrics_->render();
    return response;
  });
  router.handle("/thoughts", [self](const ServerRequest&) {
    ServerResponse response;
    response.headers = {{"Content-Type", "text/event-stream"},
                        {"Cache-Control", "no-cache"},
                        {"X-Accel-Buffering", "no"}};
    response.stream = [self](net::ResponseStream& stream) {
      tailThoughts(stream, sessionLogPath(self->config_.slot), self->config_.thoughtsTiming);
    };
    return response;
  });
  return router;
}

}  // namespace vorna
