#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vorna {

namespace net {
struct HttpDoer;
}

// What the relay is asked to deliver, and where. Neither issue nor branch: a wildcard for
// the whole repository.
struct AgentRegistration {
  std::string repo;
  int64_t issue = 0;   // left out of the JSON when 0
  std::string branch;  // left out when empty
  std::string url;

  bool operator==(const AgentRegistration&) const = default;
};

// {"repo":…,"issue":…,"branch":…,"url":…} in this key order.
std::string encodeAgentRegistration(const AgentRegistration& registration);

// The relay's registration endpoint: the base URL used unchanged, followed by "/register"
// (so a base ending in "/" gives "//register").
std::string relayRegisterUrl(std::string_view relayBaseUrl);

// The relay at a base URL, through the caller's HTTP client (which must outlive it; the
// program's relay calls have no time-out).
class RelayClient {
 public:
  RelayClient(net::HttpDoer& http, std::string baseUrl);

  // Sends `registration` with `method` ("POST" registers, "DELETE" deregisters) to
  // relayRegisterUrl(baseUrl). Throws vorna::Error: the transport failure unchanged, or
  // "relay returned HTTP <status>: <body>" for a status of 300 or more.
  void relayCall(std::string_view method, const AgentRegistration& registration) const;

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  net::HttpDoer* http_;
  std::string baseUrl_;
};

inline constexpr std::chrono::hours kRelayRefreshInterval{12};

// Re-registers every interval (the first time one interval after construction) until
// stopped. Each attempt's outcome goes to `report`: nullptr on success, else the failure;
// the owner writes its own lines. stop() (also run by the destructor) wakes the task at once
// and waits for it; an attempt in flight is waited for at most kRelayRefreshStopGrace (relay
// calls have no time-out, and a relay that never answers must not hold up a shutdown): after
// that it is left to end on its own, and its outcome is not reported. No report follows
// stop().
inline constexpr std::chrono::seconds kRelayRefreshStopGrace{1};

class RelayRefresher {
 public:
  using Attempt = std::function<void()>;  // throws on failure
  using Report = std::function<void(const std::exception* failure)>;

  RelayRefresher(Attempt attempt, Report report,
                 std::chrono::milliseconds interval = kRelayRefreshInterval);
  // The usual attempt: POST `registration` to the relay's "/register" through `http`, which
  // the task shares (an attempt left to end on its own still has it).
  RelayRefresher(std::shared_ptr<net::HttpDoer> http, std::string relayBaseUrl,
                 AgentRegistration registration, Report report,
                 std::chrono::milliseconds interval = kRelayRefreshInterval);
  ~RelayRefresher();

  RelayRefresher(const RelayRefresher&) = delete;
  RelayRefresher& operator=(const RelayRefresher&) = delete;

  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the task, which may outlive the refresher
  std::mutex joinMu_;             // stop() may be called from several threads
  std::thread thread_;
};

}  // namespace vorna
