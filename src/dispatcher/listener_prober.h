#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/slot_client.h"

namespace vorna::dispatcher {

// Whether each slot's listener answers its /healthz, for the status page. One round of probes
// (one request per slot, all at once) serves every caller that asks while it runs and for
// `maxAge` after it ended, so the cost of the page does not grow with the number of callers:
// at most one round runs at a time, and a caller never starts more than that one round.
class ListenerProber {
 public:
  // Asks through `client` (SlotClient::answers).
  ListenerProber(std::shared_ptr<const SlotClient> client, std::chrono::milliseconds maxAge);

  // true for each base URL whose /healthz answered 200 in a round no older than maxAge (or in
  // the round that was running when the call came).
  std::map<std::string, bool> answers(const std::vector<std::string>& urls);

 private:
  bool covers(const std::vector<std::string>& urls) const;
  std::map<std::string, bool> pick(const std::vector<std::string>& urls) const;
  std::map<std::string, bool> probe(const std::vector<std::string>& urls) const;

  std::shared_ptr<const SlotClient> client_;
  std::chrono::milliseconds maxAge_;
  std::mutex mu_;
  std::condition_variable roundEnded_;
  bool running_ = false;
  uint64_t rounds_ = 0;
  std::optional<std::chrono::steady_clock::time_point> endedAt_;
  std::map<std::string, bool> answers_;
};

}  // namespace vorna::dispatcher
