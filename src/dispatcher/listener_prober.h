#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher/slot_client.h"

namespace vorna::dispatcher {

// Whether each slot's listener answers its /healthz, for the status page and, with the
// --probe-slots option, for routing. One round of probes (one request per slot, all at once)
// serves every caller that asks while it runs and for `maxAge` after it ended, so the cost of
// the page does not grow with the number of callers: at most one round runs at a time, and a
// caller never starts more than that one round. The dispatcher's background probe runs a
// round of its own every few seconds (round()), which the page then reads.
class ListenerProber {
 public:
  // Asks through `client` (SlotClient::answers).
  ListenerProber(std::shared_ptr<const SlotClient> client, std::chrono::milliseconds maxAge);

  // true for each base URL whose /healthz answered 200 in a round no older than maxAge (or in
  // the round that was running when the call came).
  std::map<std::string, bool> answers(const std::vector<std::string>& urls);

  // One round over these slots now (after a round in progress has ended), with the identity
  // check's outcome per slot name, each stamped by `now` when it was sent; its answers serve
  // answers() as any round's do.
  std::map<std::string, SlotClient::Probe> round(const std::vector<SlotConfig>& slots,
                                                 const std::function<Timestamp()>& now);
  static constexpr size_t kRoundWorkers = 64;  // probes of one round() at once

 private:
  bool covers(const std::vector<std::string>& urls) const;
  std::map<std::string, bool> pick(const std::vector<std::string>& urls) const;
  std::map<std::string, bool> probe(const std::vector<std::string>& urls) const;
  // Waits for a round in progress to end and marks one running (with mu_ held).
  void beginRound(std::unique_lock<std::mutex>& lock);
  // Keeps a round's answers and lets the next one start (with mu_ held).
  void endRound(const std::map<std::string, bool>& fresh);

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
