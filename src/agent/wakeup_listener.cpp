#include "agent/wakeup_listener.h"

#include "base/json.h"
#include "base/logger.h"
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

}  // namespace

net::HttpServerOptions wakeupServerOptions(int port) {
  net::HttpServerOptions options;
  options.host = "0.0.0.0";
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
      router_(config_.eventPipe, config_.onDispatch, log_, config_.pipeTimeout) {}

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

std::optional<std::string> WakeupListener::signatureRefusal(
    const net::ServerRequest& request) const {
  if (config_.dispatchSecret.empty()) return std::nullopt;
  // Only the kind matters here: read without building the document.
  if (eventKind(request.body) != "dispatch") return std::nullopt;
  return net::signatureRefusal(config_.dispatchSecret, request.body,
                               request.header(net::kSignatureTimeHeader),
                               request.header(net::kSignatureHeader), config_.clock());
}

bool WakeupListener::handleWakeup(const std::string& body) {
  keep(body);
  // The body is decoded only when something looks at its members.
  const bool needFields = !config_.filters.kinds.empty() || !config_.filters.workflows.empty() ||
                          router_.active() || matrix_ != nullptr;
  const EventFields fields = needFields ? readEventFields(body) : EventFields{};
  bool written = true;
  if (config_.filters.passes(fields.kind, fields.workflow)) {
    written = writeWakeup(body);
    router_.route(fields.kind, body);
  }
  if (matrix_ != nullptr) matrix_->AddRoom(fields.matrixRoomId);
  return written;
}

void WakeupListener::handleChat(const std::string& roomId, const std::string& sender,
                                const std::string& text) {
  const std::string event = buildChatEvent(roomId, sender, text);
  keep(event);
  writeWakeup(event);
  router_.route("matrix_message", event);
}

net::Router WakeupListener::routes() {
  auto self = shared_from_this();
  net::Router router;
  router.handle("/wakeup", [self](const ServerRequest& request) {
    if (request.method != "POST") return methodNotAllowed();
    // A dispatch becomes a prompt in the session: only the dispatcher may send one. A refused
    // event leaves no trace beyond this line (no WAKEUP line, no /pending entry, no pipe, no
    // hook).
    if (auto refusal = self->signatureRefusal(request)) {
      self->log_("refused dispatch event from " + request.remoteAddress + ": " + *refusal);
      return ServerResponse::text(401, "invalid or missing dispatch signature\n");
    }
    // The sender learns when its event could not be written to the WAKEUP log.
    if (!self->handleWakeup(request.body)) {
      return ServerResponse::text(500, "could not write the event to the WAKEUP log\n");
    }
    return ServerResponse{};
  });
  router.handle("/pending", [self](const ServerRequest& request) {
    if (request.method != "GET") return methodNotAllowed();
    return jsonResponse(pendingAnswer(self->pending_.Drain()));
  });
  router.handle("/healthz", [self](const ServerRequest&) {
    if (self->config_.slot.empty()) return ServerResponse{};
    return jsonResponse(toJson(JsonMap{{"slot", self->config_.slot}, {"status", "ok"}}) + "\n");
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
