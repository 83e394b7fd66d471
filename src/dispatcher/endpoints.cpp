// The dispatcher's HTTP surface, as plain functions of method and body.
#include <sstream>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher {
namespace {

constexpr std::size_t kMaxEventBytes = 65536;

Reply textReply(int status, std::string_view message) {
  return {status, "text/plain; charset=utf-8", std::string(message) + "\n"};
}

Reply jsonReply(const JsonRecord& value) { return {200, "application/json", toJson(value) + "\n"}; }

// Built on first use: a one-shot command of this program never pays for it.
const Reply& methodNotAllowed() {
  static const Reply reply = textReply(405, "method not allowed");
  return reply;
}

// The first JSON value of a body (anything after it is ignored); throws on a malformed one.
JsonMap firstJsonValue(std::string_view body) {
  std::istringstream in{std::string(body)};
  JsonMap value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  return value;
}

net::ServerResponse toServerResponse(Reply reply) {
  net::ServerResponse out;
  out.status = reply.status;
  if (!reply.contentType.empty()) out.headers.push_back({"Content-Type", reply.contentType});
  out.body = std::move(reply.body);
  return out;
}

}  // namespace

net::Router Dispatcher::Router() {
  std::shared_ptr<Dispatcher> self = shared_from_this();
  using Request = net::ServerRequest;
  net::Router router;
  router
      .handle("/wakeup",
              [self](const Request& r) {
                return toServerResponse(self->HandleWakeup(r.method, r.body));
              })
      .handle("/slot/free",
              [self](const Request& r) {
                bool freed = false;
                net::ServerResponse response =
                    toServerResponse(self->freeSlot(r.method, r.body, freed));
                // The drain starts once the caller has its answer.
                if (freed) response.afterSent = [self] { self->startDrain(); };
                return response;
              })
      .handle("/slot/opened-pr",
              [self](const Request& r) {
                return toServerResponse(self->HandleSlotOpenedPR(r.method, r.body));
              })
      .handle("/slots",
              [self](const Request& r) { return toServerResponse(self->HandleSlots(r.method)); })
      .handle("/queue",
              [self](const Request& r) { return toServerResponse(self->HandleQueue(r.method)); })
      .handle("/broadcast",
              [self](const Request& r) {
                return toServerResponse(self->HandleBroadcast(r.method, r.body));
              })
      .handle("/healthz", [](const Request&) { return net::ServerResponse{}; });
  addStatusRoutes(router);
  return router;
}

Reply Dispatcher::HandleWakeup(std::string_view method, std::string_view body) {
  if (method != "POST") return methodNotAllowed();
  WakeupEvent evt;
  try {
    evt = decodeWakeupEvent(body.substr(0, kMaxEventBytes));
  } catch (const Error&) {
    return textReply(400, "invalid JSON");
  }
  if (evt.event == "issue_comment") {
    handleIssueComment(evt);
  } else if (evt.event == "matrix_message") {
    handleMatrixMessage(evt);
  } else if (evt.event == "pull_request_closed") {
    handlePullRequestClosed(evt);
  } else if (evt.event == "action_run") {
    logf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt.repo,
         evt.branch, evt.status);
  } else {
    logf("dispatcher: ignoring event type {}", quote(evt.event));
  }
  return {};
}

Reply Dispatcher::HandleSlotFree(std::string_view method, std::string_view body) {
  bool freed = false;
  Reply reply = freeSlot(method, body, freed);
  if (freed) startDrain();
  return reply;
}

Reply Dispatcher::freeSlot(std::string_view method, std::string_view body, bool& freed) {
  if (method != "POST") return methodNotAllowed();
  std::string name;
  try {
    name = jsonStringField(firstJsonValue(body), "slot");
  } catch (const Error&) {
  }
  if (name.empty()) return textReply(400, "slot is required");
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return textReply(404, "unknown slot");
    SlotState& slot = it->second;
    slot.status = kFree;
    slot.assignedIssue = 0;
    slot.assignedRepo.clear();
    slot.assignedAt = Timestamp{};
  }
  save();
  logf("dispatcher: slot {} marked free", name);
  decided("freed", fmt::format("freed: {} reported its work done", name));
  freed = true;
  return {};
}

Reply Dispatcher::HandleSlotOpenedPR(std::string_view method, std::string_view body) {
  if (method != "POST") return methodNotAllowed();
  std::string name;
  int64_t pr = 0;
  try {
    JsonMap value = firstJsonValue(body);
    name = jsonStringField(value, "slot");
    pr = jsonIntField(value, "pr");
  } catch (const Error&) {
    name.clear();
  }
  if (name.empty() || pr < 1) return textReply(400, "slot and pr are required");
  {
    std::lock_guard lock(mu_);
    auto it = slots_.find(name);
    if (it == slots_.end()) return textReply(404, "unknown slot");
    it->second.openedPr = pr;
  }
  save();
  logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  return {};
}

Reply Dispatcher::HandleSlots(std::string_view method) const {
  if (method != "GET") return methodNotAllowed();
  std::map<std::string, SlotState> slots;
  std::size_t queueLength = 0;
  {
    std::lock_guard lock(mu_);
    slots = slots_;
    queueLength = queue_.size();
  }
  JsonRecord bySlot = JsonRecord::object();
  for (const auto& [name, slot] : slots) bySlot[name] = slotJson(slot, WithConfig::kYes);
  JsonRecord out = JsonRecord::object();
  out["queue_length"] = queueLength;
  out["slots"] = std::move(bySlot);
  return jsonReply(out);
}

Reply Dispatcher::HandleQueue(std::string_view method) const {
  if (method != "GET") return methodNotAllowed();
  JsonRecord out = JsonRecord::array();
  for (const QueuedWork& work : queueSnapshot()) out.push_back(queuedWorkJson(work));
  return jsonReply(out);
}

Reply Dispatcher::HandleBroadcast(std::string_view method, std::string_view body) {
  if (method != "POST") return methodNotAllowed();
  std::string payload;
  try {
    payload = buildBroadcastEvent(body.substr(0, kMaxEventBytes));
  } catch (const Error&) {
    return textReply(400, "invalid JSON");
  }
  int sent = 0;
  int failed = 0;
  for (const auto& [name, slot] : slotsSnapshot()) {
    try {
      postToSlot(slot, payload);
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
