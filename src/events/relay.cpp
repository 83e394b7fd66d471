#include "events/relay.h"

#include <optional>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace vorna {

std::string encodeAgentRegistration(const agentRegistration& registration) {
  JsonRecord body = JsonRecord::object();
  body["repo"] = registration.Repo;
  if (registration.Issue != 0) body["issue"] = registration.Issue;
  if (!registration.Branch.empty()) body["branch"] = registration.Branch;
  body["url"] = registration.URL;
  return toJson(body);
}

std::string relayRegisterURL(std::string_view relayBaseURL) {
  return std::string(relayBaseURL) + "/register";
}

void relayCall(std::string_view method, std::string_view url,
               const agentRegistration& registration) {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = encodeAgentRegistration(registration);
  // Relay calls have no time-out.
  net::HttpResponse response = net::HttpClient(std::nullopt).send(request);
  if (response.status >= 300) {
    throw Error("relay returned HTTP " + std::to_string(response.status) + ": " + response.body);
  }
}

RelayRefresher::RelayRefresher(Attempt attempt, Report report, std::chrono::milliseconds interval)
    : attempt_(std::move(attempt)), report_(std::move(report)), interval_(interval) {
  thread_ = std::thread([this] { loop(); });
}

RelayRefresher::RelayRefresher(std::string relayBaseURL, agentRegistration registration,
                               Report report, std::chrono::milliseconds interval)
    : RelayRefresher(
          [url = relayRegisterURL(relayBaseURL), registration = std::move(registration)] {
            relayCall("POST", url, registration);
          },
          std::move(report), interval) {}

RelayRefresher::~RelayRefresher() { stop(); }

void RelayRefresher::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  std::lock_guard<std::mutex> joinLock(joinMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void RelayRefresher::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (wake_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    lock.unlock();
    try {
      attempt_();
      report_(nullptr);
    } catch (const std::exception& e) {
      report_(&e);
    }
    lock.lock();
  }
}

}  // namespace vorna
