/*
 * Turns each dispatcher call into one JSON POST through a shared helper; the slot-free notice
 * checks the status itself, while the other two hand the response back for the caller to judge.
 */
#include "dispatcher/dispatcher_client.h"

#include <utility>

#include "base/json.h"

namespace vorna::dispatcher {

DispatcherClient::DispatcherClient(net::HttpDoer& http, std::string baseUrl)
    : http_(&http), baseUrl_(std::move(baseUrl)) {}

net::HttpResponse DispatcherClient::post(std::string_view path, std::string body) const {
  // Plain concatenation: the path brings its own leading slash, so the base URL should end without
  // one.
  return http_->send(net::jsonRequest("POST", baseUrl_ + std::string(path), std::move(body)));
}

void DispatcherClient::notifyDispatcherDone(std::string_view slot) const {
  JsonRecord body = JsonRecord::object();
  body["slot"] = std::string(slot);
  // The reply body is dropped on success; a refusal leaves here as an exception.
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

}  // namespace vorna::dispatcher
