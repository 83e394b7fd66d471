// What the dispatcher watches on its own, with the options that ask for it: the slots'
// listeners (slot health) and how long each slot has been busy (task deadline).
#include <fmt/format.h>

#include <functional>
#include <new>

#include "base/duration.h"
#include "dispatcher/dispatcher_impl.h"

namespace vorna::dispatcher {

void DispatcherImpl::startBackground() {
  if (slotHealth_ && prober_) {
    {
      auto lock = tableLock();
      for (const auto& [name, slot] : core_.slots()) probeSlots_.push_back(slot.config);
    }
    probeRound();  // known before the first request
    probes_.start(kProbeInterval, [this] { logFailure("slot probe", [this] { probeRound(); }); });
  }
  if (taskDeadline_.count() > 0) {
    deadlines_.start(kDeadlineCheckInterval,
                     [this] { logFailure("deadline check", [this] { checkDeadlines(); }); });
  }
}

void DispatcherImpl::logFailure(const char* what, const std::function<void()>& check) {
  // The next round tries again; running out of memory still ends the process (guardThread).
  try {
    check();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    logf("dispatcher: {} failed: {}", what, e.what());
  }
}

void DispatcherImpl::stopBackground() {
  probes_.stop();
  deadlines_.stop();
}

void DispatcherImpl::probeRound() {
  // Probes run without the table lock; only their outcomes are written under it.
  const std::map<std::string, SlotClient::Probe> probes = prober_->round(probeSlots_, now_);
  bool cameBack = false;
  {
    auto lock = tableLock();
    for (const auto& [name, probe] : probes) {
      if (core_.recordCheck(name, probe.failure.empty(), probe.at, &probe.failure)) {
        logf("dispatcher: slot {} answers again", name);
        cameBack = true;
      }
    }
    cameBack = cameBack && !core_.queue().empty();
  }
  if (cameBack) startDrain();
}

void DispatcherImpl::checkDeadlines() {
  struct Expired {
    std::string slot;
    std::string repo;
    int64_t issue = 0;
    Timestamp since;
  };
  std::vector<Expired> expired;
  std::vector<std::string> ahead;  // assigned after now: the clock was set back since
  {
    auto lock = tableLock();
    const Timestamp now = now_();
    for (const auto& [name, slot] : core_.slots()) {
      // A slot a drain is delivering to is settled by that drain first.
      if (slot.status != kBusy || slot.assignedAt.isZero() || core_.reserved(name)) continue;
      if (slot.assignedAt.at > now.at) {
        ahead.push_back(name);
      } else if (now.at - slot.assignedAt.at >= taskDeadline_) {
        expired.push_back({name, slot.assignedRepo, slot.assignedIssue, slot.assignedAt});
      }
    }
    // Its limit counts from now, as the time left shown says, not from a time still to come.
    for (const std::string& name : ahead) core_.slot(name)->assignedAt = now;
  }
  if (!ahead.empty()) save();
  const std::string limit = formatDuration(taskDeadline_);
  for (const Expired& e : expired) {
    const std::string work = e.repo.empty() && e.issue == 0 ? std::string("chat work")
                                                            : fmt::format("{}#{}", e.repo, e.issue);
    {
      auto lock = tableLock();
      SlotState* slot = core_.slot(e.slot);
      // Freed or given other work meanwhile: not this task any more.
      if (!slot || slot->status != kBusy || slot->assignedAt != e.since ||
          slot->assignedRepo != e.repo || slot->assignedIssue != e.issue ||
          core_.reserved(e.slot)) {
        continue;
      }
      sendStop(*slot);
      RoutingCore::releaseAfterStop(*slot);
      logf("dispatcher: slot {} ran out of time on issue={} repo={} (limit {}); stopped and freed",
           e.slot, e.issue, e.repo, limit);
      decided("stopped",
              fmt::format("stopped: {} on {}: its time ran out (limit {})", e.slot, work, limit),
              e.repo, e.issue);
    }
    save();
    acks_.asDispatcher(e.repo, e.issue, deadlineComment(limit),
                       "dispatcher: post deadline comment failed");
    startDrain();
  }
}

}  // namespace vorna::dispatcher
