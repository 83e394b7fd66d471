// The dispatcher's routing decisions in plain words, for the operator's status page.
#include <fmt/format.h>

#include "dispatcher/dispatcher_impl.h"

namespace vorna::dispatcher {

void DispatcherImpl::decided(std::string kind, std::string reason, const std::string& repo,
                             int64_t issue) {
  noteTriggerDecision(kind, reason);
  decisions_.add({now_(), std::move(kind), std::move(reason), repo, issue});
}

void DispatcherImpl::recordDecision(const Decision& d, const WakeupEvent& evt) {
  const std::string work = evt.issue != 0 || evt.matrixRoomId.empty()
                               ? fmt::format("{}#{}", evt.repo, evt.issue)
                               : fmt::format("chat room {}", evt.matrixRoomId);
  static constexpr const char* kTriggerOutcome[] = {
      "followup", "assigned", "assigned", "queued", "queue_updated", "refused", "over_share"};
  countTrigger(evt, kTriggerOutcome[static_cast<int>(d.outcome)]);
  noteTriggerSlot(d.slot);
  switch (d.outcome) {
    case Outcome::kFollowUp:
      decided("sticky", fmt::format("sticky: {} already works on {}", d.slot, work), evt.repo,
              evt.issue);
      return;
    case Outcome::kPrOwner:
      decisions_.dequeued(evt.repo, evt.issue);
      decided("assigned", fmt::format("pull-request owner: {} opened {}", d.slot, work), evt.repo,
              evt.issue);
      return;
    case Outcome::kAssigned:
      decisions_.dequeued(evt.repo, evt.issue);
      decided("assigned", fmt::format("assigned: {} to {}, a free slot", work, d.slot), evt.repo,
              evt.issue);
      return;
    case Outcome::kQueued:
      decisions_.queued(evt.repo, evt.issue, now_());
      decided(
          "queued",
          d.paused
              ? fmt::format("queued: routing is paused; {} waits at place {}", work, d.queueLength)
          : d.why.empty() ? fmt::format("queued: all {} slots busy; {} waits at place {}",
                                        core_.slots().size(), work, d.queueLength)
                          : fmt::format("queued: no slot could take {}: {}; it waits at place {}",
                                        work, d.why, d.queueLength),
          evt.repo, evt.issue);
      return;
    case Outcome::kUpdated:
      decided("queued",
              d.why.empty() ? fmt::format("queued: updated the waiting request for {}", work)
                            : fmt::format("queued: updated the waiting request for {}; no slot "
                                          "could take it: {}",
                                          work, d.why),
              evt.repo, evt.issue);
      return;
    case Outcome::kFull:
      decided("refused",
              d.why.empty()
                  ? fmt::format("refused: queue full ({} waiting); {} was not queued",
                                core_.queueLimit(), work)
                  : fmt::format("refused: queue full ({} waiting); {} was not queued; no slot "
                                "could take it: {}",
                                core_.queueLimit(), work, d.why),
              evt.repo, evt.issue);
      return;
    case Outcome::kOverShare:
      decided("refused",
              fmt::format("refused: {} already has {} running or queued (at most {} per "
                          "requester); {} was not taken",
                          evt.user, requests(d.held), core_.maxPerRequester(), work),
              evt.repo, evt.issue);
      return;
  }
}

}  // namespace vorna::dispatcher
