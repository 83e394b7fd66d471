#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/rfc3339.h"
#include "dispatcher/dispatcher_metrics.h"
#include "dispatcher/model.h"
#include "net/http_client.h"

namespace vorna::dispatcher {

// The dispatcher's one way to a slot's listener: the identity check on /healthz, deliveries
// to /wakeup (signed when there is a dispatch secret) and the status page's probe.
class SlotClient {
 public:
  // `now` stamps signatures and `epoch`, when given, numbers them with the epoch this
  // dispatcher leads by (0: none); `metrics`, when given, counts failed calls and keeps which
  // slots answer.
  SlotClient(std::shared_ptr<net::HttpDoer> http, std::string dispatchSecret,
             std::function<Timestamp()> now, std::shared_ptr<DispatcherMetrics> metrics = nullptr,
             std::function<int64_t()> epoch = nullptr);

  // Throws vorna::Error unless /healthz answers 200 with the slot's own name or no name.
  void verifyIdentity(const SlotConfig& slot) const;
  // POSTs the JSON payload to /wakeup. Throws the transport error or "slot returned HTTP ...".
  void deliver(const SlotConfig& slot, const std::string& payload) const;
  // Whether the listener at this base URL answers 200 on /healthz; never throws, counts
  // nothing.
  bool answers(const std::string& baseUrl) const;
  // One GET of /healthz, never throwing, counting nothing: whether it answered 200, and why
  // it fails the identity check (empty when it passes), in the words of slot_failure.h.
  struct Probe {
    bool answers = false;
    std::string failure;
    Timestamp at = {};  // when it was sent (stamped by the caller)
  };
  Probe probe(const SlotConfig& slot) const;

 private:
  void answered(const SlotConfig& slot, bool answered) const;
  void failedCall(const SlotConfig& slot, const char* reason) const;

  std::shared_ptr<net::HttpDoer> http_;
  std::string dispatchSecret_;
  std::function<Timestamp()> now_;
  std::shared_ptr<DispatcherMetrics> metrics_;
  std::function<int64_t()> epoch_;
};

}  // namespace vorna::dispatcher
