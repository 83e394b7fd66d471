// How the dispatcher talks to slots: the slot client (identity check, delivery, probe), the
// dispatch payload, and new work delivered only once it is saved.
#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "dispatcher/dispatcher_impl.h"
#include "dispatcher/slot_client.h"
#include "dispatcher/slot_failure.h"
#include "net/dispatch_signature.h"
#include "net/http_call.h"

namespace vorna::dispatcher {
namespace {

// The name a listener reports on /healthz; empty when the body does not say.
std::string reportedSlotName(const std::string& body) {
  try {
    JsonMap value = parseJson(body);
    if (!value.is_object()) return {};
    auto it = value.find("slot");
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

SlotClient::SlotClient(std::shared_ptr<net::HttpDoer> http, std::string dispatchSecret,
                       std::function<Timestamp()> now, std::shared_ptr<DispatcherMetrics> metrics,
                       std::function<int64_t()> epoch)
    : http_(std::move(http)),
      dispatchSecret_(std::move(dispatchSecret)),
      now_(std::move(now)),
      metrics_(std::move(metrics)),
      epoch_(std::move(epoch)) {}

void SlotClient::answered(const SlotConfig& slot, bool answered) const {
  if (metrics_) metrics_->slotAnswered(slot.name, answered);
}

void SlotClient::failedCall(const SlotConfig& slot, const char* reason) const {
  if (!metrics_) return;
  metrics_->slotAnswered(slot.name, false);
  metrics_->deliveriesFailed.inc({slot.name, reason});
}

void SlotClient::verifyIdentity(const SlotConfig& slot) const {
  net::HttpResponse response;
  try {
    net::HttpRequest request;
    request.url = slot.url + "/healthz";
    response = http_->send(request);
  } catch (const std::exception& e) {
    failedCall(slot, "unreachable");
    throw wrap("healthz unreachable", e);
  }
  if (response.status != 200) {
    failedCall(slot, "unhealthy");
    throw Error(fmt::format("healthz returned {}", response.status));
  }
  // A listener that does not report a name passes.
  std::string reported = reportedSlotName(response.body);
  if (reported.empty() || reported == slot.name) answered(slot, true);
  if (!reported.empty() && reported != slot.name) {
    failedCall(slot, "identity_mismatch");
    throw Error(
        fmt::format("identity mismatch: expected {}, got {}", quote(slot.name), quote(reported)));
  }
}

std::string DispatcherImpl::dispatchMsg(std::string_view intent, const std::string& slotName,
                                        const WakeupEvent& evt) const {
  // Configurations never change after construction, so they are read without the lock.
  const auto& slots = core_.slots();
  auto it = slots.find(slotName);
  DispatchSlot target;
  if (it != slots.end()) target = {it->second.config.token, it->second.config.matrixRoomId};
  return buildDispatchEvent(evt, intent, selfUrl_, it != slots.end() ? &target : nullptr,
                            matrixBotToken_);
}

void SlotClient::deliver(const SlotConfig& slot, const std::string& payload) const {
  std::vector<net::HttpHeader> signature;
  if (!dispatchSecret_.empty()) {
    signature = net::signatureHeaders(dispatchSecret_, slot.name, payload, now_().at, {},
                                      epoch_ ? epoch_() : 0);
  }
  net::HttpResponse response;
  try {
    response =
        http_->send(net::jsonRequest("POST", slot.url + "/wakeup", payload, std::move(signature)));
  } catch (const std::exception&) {
    failedCall(slot, "unreachable");
    throw;
  }
  answered(slot, true);
  if (response.status >= 300 && metrics_) metrics_->deliveriesFailed.inc({slot.name, "rejected"});
  net::checkStatus({.who = "slot", .limit = 300, .text = net::ReplyText::kTrimmed}, response);
}

bool SlotClient::answers(const std::string& baseUrl) const {
  try {
    net::HttpRequest request;
    request.url = baseUrl + "/healthz";
    return http_->send(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

SlotClient::Probe SlotClient::probe(const SlotConfig& slot) const {
  net::HttpResponse response;
  try {
    net::HttpRequest request;
    request.url = slot.url + "/healthz";
    response = http_->send(request);
  } catch (const std::exception& e) {
    return {false, identityFailureReason(std::string("healthz unreachable: ") + e.what())};
  }
  if (response.status != 200) {
    return {false, identityFailureReason(fmt::format("healthz returned {}", response.status))};
  }
  const std::string reported = reportedSlotName(response.body);
  if (!reported.empty() && reported != slot.name) {
    return {true, identityFailureReason(fmt::format("identity mismatch: expected {}, got {}",
                                                    quote(slot.name), quote(reported)))};
  }
  return {true, {}};
}

bool DispatcherImpl::assignAndDeliver(std::string_view label, SlotState& slot,
                                      const std::string& payload,
                                      const std::function<void(SlotState&)>& assign) {
  const std::string& name = slot.config.name;
  const Timestamp checked = now_();
  try {
    slotClient_.verifyIdentity(slot.config);
  } catch (const std::exception& e) {
    logf("dispatcher: {} {} identity check failed: {}", label, name, e.what());
    slot.lastFailure = identityFailureReason(e.what());
    core_.recordCheck(name, false, checked);
    return false;
  }
  const RoutingCore::Undo before = core_.undoPoint(slot);
  try {
    persistence_.deliverSaved(
        [&] {
          assign(slot);
          slot.deliveryPending = true;
          return persistence_.take(core_);
        },
        [&] { slotClient_.deliver(slot.config, payload); },
        [&](const std::exception& e) {
          logf("dispatcher: {} {} unreachable: {}", label, name, e.what());
          core_.undo(before);
          slot.lastFailure = deliveryFailureReason(e.what());
          core_.recordCheck(name, false, checked);
          return persistence_.take(core_);
        });
  } catch (const std::exception&) {
    return false;
  }
  // The caller saves the decision, and with it that the slot took the work.
  slot.deliveryPending = false;
  slot.lastFailure.clear();
  core_.recordCheck(name, true, checked);
  return true;
}

}  // namespace vorna::dispatcher
