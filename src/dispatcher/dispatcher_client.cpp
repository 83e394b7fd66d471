/*
 * Turns each dispatcher call into a JSON body and a path, which post signs if needed and sends
 * through the caller's HTTP client. Only notifyDispatcherDone judges the reply's status itself;
 * the other public methods hand the reply back for the caller to check.
 */
#include "dispatcher/dispatcher_client.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/json.h"
#include "net/dispatch_signature.h"

namespace vorna::dispatcher {

DispatcherClient::DispatcherClient(net::HttpDoer& http, std::string baseUrl,
                                   std::string dispatchSecret)
    : http_(&http), baseUrl_(std::move(baseUrl)), secret_(std::move(dispatchSecret)) {}

net::HttpResponse DispatcherClient::post(std::string_view path, std::string body) const {
  std::vector<net::HttpHeader> signature;
  if (!secret_.empty()) {
    // The signature covers the exact bytes that are sent, so it has to be made after the body is
    // serialised and before the body is moved into the request. Its time is taken afresh for each
    // call.
    signature = net::signatureHeaders(secret_, net::kDispatcherRecipient, body,
                                      std::chrono::system_clock::now());
  }
  return http_->send(net::jsonRequest("POST", baseUrl_ + std::string(path), std::move(body),
                                      std::move(signature)));
}

void DispatcherClient::notifyDispatcherDone(std::string_view slot) const {
  JsonRecord body = JsonRecord::object();
  body["slot"] = std::string(slot);
  net::checkStatus(kSlotNoticeStatus, post("/slot/free", toJson(body)));
}

net::HttpResponse DispatcherClient::postOpenedPr(std::string_view slot, int64_t pr) const {
  JsonRecord body = JsonRecord::object();
  body["pr"] = pr;
  body["slot"] = std::string(slot);
  return post("/slot/opened-pr", toJson(body));
}

net::HttpResponse DispatcherClient::postBroadcast(std::string_view event,
                                                  std::string_view message) const {
  return post("/broadcast", toJson(JsonMap{{"event", event}, {"message", message}}));
}

net::HttpResponse DispatcherClient::postCancel(std::string_view repo, int64_t issue) const {
  JsonRecord body = JsonRecord::object();
  body["issue"] = issue;
  body["repo"] = std::string(repo);
  return post("/operator/cancel", toJson(body));
}

net::HttpResponse DispatcherClient::postFree(std::string_view slot) const {
  JsonRecord body = JsonRecord::object();
  body["slot"] = std::string(slot);
  return post("/operator/free", toJson(body));
}

net::HttpResponse DispatcherClient::postPause(std::string_view reason) const {
  return post("/pause", toJson(JsonMap{{"reason", reason}}));
}

// Sends an empty JSON object rather than no body, so this call goes through the same signing and
// content type as the others.
net::HttpResponse DispatcherClient::postResume() const {
  return post("/resume", toJson(JsonMap::object()));
}

}  // namespace vorna::dispatcher
