// Issue-comment routing: sticky slot, pull-request owner, bound room, free slot, or the queue.
#include <fmt/format.h>

#include "base/package_values.h"
#include "base/quote.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher_impl.h"
#include "dispatcher/slot_failure.h"

namespace vorna::dispatcher {

// Filters a comment in steps, each of which can end it: bot author, no command, no right to act,
// stop. What is left goes to dispatchIssue. recovered holds the forge's comment id when a
// reconcile run found the comment, and is empty for a relay delivery.
void DispatcherImpl::handleIssueComment(const WakeupEvent& reported,
                                        std::optional<int64_t> recovered) {
  // A copy, because commenterMayAct replaces the user with the author the forge reports, and
  // everything after it must see that name.
  WakeupEvent evt = reported;
  if (packageValues().botUsers.contains(evt.user)) {
    logf("dispatcher: ignoring issue_comment from bot user {}", quote(evt.user));
    return;
  }
  // Parsed before the access check, so ordinary conversation ends here without a request to the
  // forge.
  ClaudeCommand command = parseClaudeCommand(evt.comment);
  if (!command.found) return;
  // Stands before the stop branch, so stopping work needs the same right as starting it. Without
  // writeAccess_ configured nobody is checked.
  if (writeAccess_ && !commenterMayAct(evt, recovered)) return;
  if (command.stop) {
    countTrigger(evt, "stop");
    // A request still waiting is simply taken out of the queue, and no slot is told to stop. If
    // nothing was waiting, or queue cancelling is off, the stop goes on to the slot.
    if (cancelQueued_ && !evt.repo.empty() && cancelQueuedWork(evt.repo, evt.issue)) {
      acks_.asDispatcher(evt.repo, evt.issue, std::string(kCancelledComment),
                         "dispatcher: post cancel-ack comment failed");
      return;
    }
    stopSlotForIssue(evt.repo, evt.issue);
    // A stop is acknowledged even without a working slot, so an empty repository is refused
    // like any other unusable one (routing acknowledgements skip it: chat has none).
    if (evt.repo.empty()) {
      // By now the slot has been asked to stop; what an empty repository prevents is the comment
      // on the forge, which would have no place to go.
      logf("dispatcher: refusing comment for invalid repo {}", quote(evt.repo));
      return;
    }
    acks_.asDispatcher(evt.repo, evt.issue, std::string(kStopComment),
                       "dispatcher: post stop-ack comment failed");
    return;
  }
  // A bare command has an empty intent, and kNoInstructions takes its place in the slot's message
  // and in the acknowledgements.
  dispatchIssue(command.intent.empty() ? std::string(kNoInstructions) : command.intent, evt);
}

// Answers whether the request may go on, and on true leaves the confirmed author in evt.user. A
// comment known by its id is claimed directly; a relay delivery has none, so its comment is looked
// up by repository, issue and text. Each refusal is logged here, so the caller just returns.
bool DispatcherImpl::commenterMayAct(WakeupEvent& evt, std::optional<int64_t> knownComment) {
  // The author is the one the forge reports for the comment, not the one the event names.
  const ForgeComment found =
      knownComment ? writeAccess_->claimComment(*knownComment, evt.user, now_().at)
                   : writeAccess_->takeComment(evt.repo, evt.issue, evt.comment, now_().at);
  if (found.outcome != ForgeComment::Outcome::kFound) {
    std::string why = found.outcome == ForgeComment::Outcome::kTaken
                          ? "the comment on the forge was acted on already"
                          : "could not find the comment on the forge";
    if (!found.error.empty()) why += ": " + found.error;
    // A comment acted on before is an ordinary duplicate, so it is left out of the count of
    // triggers that could not be confirmed.
    if (found.outcome != ForgeComment::Outcome::kTaken) noteTriggerUnconfirmed();
    // Nobody may have written it: nothing is posted on the forge.
    logf("dispatcher: refused request from user {} on issue={} repo={}: {}", quote(evt.user),
         evt.issue, evt.repo, why);
    decided("refused", fmt::format("refused: {} (issue {} of {})", why, evt.issue, evt.repo),
            evt.repo, evt.issue);
    return false;
  }
  // Checked again although handleIssueComment has done so: that check saw the name in the event,
  // this one sees the author on the forge, and the two may differ.
  if (packageValues().botUsers.contains(found.author)) {
    logf("dispatcher: ignoring issue_comment from bot user {}", quote(found.author));
    return false;
  }
  // From here on the permission check, the per-requester share and the refusal text all go by this
  // name.
  evt.user = found.author;
  const WriteAccess access = writeAccess_->check(evt.repo, evt.user, now_().at);
  if (access.granted()) return true;
  countTrigger(evt, "denied");
  std::string comment;
  // Two ways to fail, both refused: the forge answered and the permission is too low, or the check
  // itself did not work. An error thus never lets a request through; it just gets a different
  // text.
  if (access.verdict == WriteAccess::Verdict::kDenied) {
    logf(
        "dispatcher: refused request from user {} on issue={} repo={}: no write access "
        "(permission {})",
        quote(evt.user), evt.issue, evt.repo, quote(access.permission));
    decided("refused", fmt::format("refused: {} has no write access to {}", evt.user, evt.repo),
            evt.repo, evt.issue);
    comment = fmt::format(
        "This request was not accepted: **{}** has no write access to this repository.", evt.user);
  } else {
    logf(
        "dispatcher: refused request from user {} on issue={} repo={}: could not check "
        "permission: {}",
        quote(evt.user), evt.issue, evt.repo, access.error);
    decided("refused",
            fmt::format("refused: could not check the permission of {} on {}", evt.user, evt.repo),
            evt.repo, evt.issue);
    comment = fmt::format(
        "This request was not accepted: could not check the permission of **{}** on this "
        "repository.",
        evt.user);
  }
  acks_.asDispatcher(evt.repo, evt.issue, comment, "dispatcher: post refusal comment failed");
  return false;
}

// Decides under the table lock, then saves, then reports. The lock ends with the inner block, so
// the posting of comments does not hold up other decisions, and nothing is acknowledged before it
// has been saved.
void DispatcherImpl::dispatchIssue(const std::string& intent, const WakeupEvent& original) {
  const WakeupEvent evt = original;
  Decision decision;
  {
    auto lock = tableLock();
    // A drain delivering this very issue decides first: its slot becomes the sticky one,
    // or its entry is back in the queue to be updated.
    waitForDrainOf(lock, evt.repo, evt.issue);
    decision = decide(intent, evt);
  }
  // A full queue or an exceeded share leaves the request neither queued nor on a slot, so there is
  // nothing of it to keep and the refusal is reported without saving.
  if (decision.outcome != Outcome::kFull && decision.outcome != Outcome::kOverShare && !save()) {
    // Not kept: whoever leads the store now decides it, so nothing is said on the forge.
    logf("dispatcher: request for issue={} repo={} not acknowledged: it could not be saved",
         evt.issue, evt.repo);
    return;
  }
  report(decision, intent, evt);
}

// Carries out the plan that the core made: the core picks the route, and this method tries the
// delivery. A failed delivery ends in admit with the failure as its reason, so the request waits
// in the queue unless the share or the queue limit refuses it. Runs under the lock taken by
// dispatchIssue.
DispatcherImpl::Decision DispatcherImpl::decide(const std::string& intent, const WakeupEvent& evt) {
  // Admission after a failure, with the failure as the reason.
  const auto admitBecause = [&](std::string why) {
    Decision decision = admit(intent, evt);
    decision.why = std::move(why);
    return decision;
  };
  const RoutingCore::Plan plan = core_.decide(evt, health());
  const auto assignThis = [&](SlotState& slot) { assignNewWork(slot, evt); };
  switch (plan.route) {
    // The slot already holds this work, so the message is delivered without a new assignment. If
    // that fails, the slot keeps its assignment and the request is queued.
    case RoutingCore::Route::kFollowUp: {
      SlotState& sticky = *core_.slot(plan.steps.front().slot);
      // Taken before the delivery, so the result is dated by its start; recordCheck drops a result
      // older than the one it holds.
      const Timestamp checked = now_();
      try {
        slotClient_.deliver(sticky.config, dispatchMsg(intent, sticky.config.name, evt));
        sticky.lastFailure.clear();
        core_.recordCheck(sticky.config.name, true, checked);
        return {Outcome::kFollowUp, sticky.config.name, 0};
      } catch (const std::exception& e) {
        logf("dispatcher: sticky slot {} unreachable, falling back to queue: {}",
             sticky.config.name, e.what());
        sticky.lastFailure = deliveryFailureReason(e.what());
        core_.recordCheck(sticky.config.name, false, checked);
        return admitBecause(
            fmt::format("{}, which works on it, {}", sticky.config.name, sticky.lastFailure));
      }
    }
    // A failure here queues the request and tries no other slot, since the owner is the one that
    // knows the pull request.
    case RoutingCore::Route::kPrOwner: {
      SlotState& owner = *core_.slot(plan.steps.front().slot);
      if (!assignAndDeliver("PR-owner slot", owner, dispatchMsg(intent, owner.config.name, evt),
                            [&](SlotState& slot) {
                              assignNewWork(slot, evt);
                              // Freeing a slot keeps openedPr, so without this reset later
                              // comments on the pull request would go on preferring this slot once
                              // it is free again.
                              slot.openedPr = 0;
                            })) {
        return admitBecause(
            fmt::format("{}, which opened it, {}", owner.config.name, owner.lastFailure));
      }
      return {Outcome::kPrOwner, owner.config.name, 0};
    }
    case RoutingCore::Route::kBoundRoom: {
      // As with the owner, no other slot is tried: the room belongs to this one.
      SlotState& bound = *core_.slot(plan.steps.front().slot);
      // Its last check failed a moment ago: queued at once, as when it fails now.
      if (plan.steps.front().failedRecently) return admitBecause(plan.steps.front().unavailable);
      if (!assignAndDeliver("bound-room slot", bound, dispatchMsg(intent, bound.config.name, evt),
                            assignThis)) {
        return admitBecause(
            fmt::format("{}, bound to the room, {}", bound.config.name, bound.lastFailure));
      }
      return {Outcome::kAssigned, bound.config.name, 0};
    }
    case RoutingCore::Route::kOverShare:
      return overShare(evt);
    case RoutingCore::Route::kPaused: {
      // Nothing starts while paused: the request waits, and says why.
      Decision decision = admit(intent, evt);
      // report looks at this flag for a newly queued request. If admit updated a waiting entry or
      // found the queue full, the ordinary text for that outcome is posted.
      decision.paused = true;
      decision.pauseReason = settings_.pauseReason;
      return decision;
    }
    case RoutingCore::Route::kFreeSlot:
      break;
  }
  // What happened per slot, for the reason when none takes the request.
  std::vector<std::string> tried;
  // Tells "all are merely busy" from "at least one failed". Only the second gives the decision a
  // reason.
  bool failed = false;
  // Tries the steps in the plan's order and stops at the first slot that accepts. A step with an
  // unavailable text is not contacted and just adds its text to the reason.
  for (const RoutingCore::Step& step : plan.steps) {
    if (!step.unavailable.empty()) {
      tried.push_back(step.unavailable);
      failed = failed || step.failedRecently;  // the reason names it, as a failure now would
      continue;
    }
    SlotState& slot = *core_.slot(step.slot);
    if (!assignAndDeliver("slot", slot, dispatchMsg(intent, step.slot, evt), assignThis)) {
      tried.push_back(fmt::format("{} {}", step.slot, slot.lastFailure));
      failed = true;
      continue;
    }
    return {Outcome::kAssigned, step.slot, 0};
  }
  // With a busy and b failing, the reason reads "a busy with o/r#5; b" followed by b's failure.
  // With both busy the request is queued without one.
  if (!failed) return admit(intent, evt);
  std::string why;
  for (const std::string& t : tried) why += (why.empty() ? "" : "; ") + t;
  return admitBecause(std::move(why));
}

// The core returns how many waiting entries for the same work it removed. More than zero is
// logged, as that older request will not be handed out any more.
void DispatcherImpl::assignNewWork(SlotState& slot, const WakeupEvent& evt) {
  if (core_.assignNewWork(slot, evt, now_()) > 0) {
    logf(
        "dispatcher: dropped queued request issue={} repo={}: superseded by the request "
        "assigned to slot={}",
        evt.issue, evt.repo, slot.config.name);
  }
}

// Turns the core's answer into a Decision. kFull is the starting value, so an admission not named
// below counts as refused and not as queued.
DispatcherImpl::Decision DispatcherImpl::admit(const std::string& intent, const WakeupEvent& evt) {
  const RoutingCore::Admitted admitted = core_.admit(intent, evt);
  Outcome outcome = Outcome::kFull;
  if (admitted.outcome == RoutingCore::Admission::kQueued) outcome = Outcome::kQueued;
  if (admitted.outcome == RoutingCore::Admission::kUpdated) outcome = Outcome::kUpdated;
  if (admitted.outcome == RoutingCore::Admission::kOverShare) return overShare(evt);
  return {outcome, {}, admitted.queueLength};
}

// Changes nothing; the held count is read for the refusal text, which tells the requester how much
// is already running or queued.
DispatcherImpl::Decision DispatcherImpl::overShare(const WakeupEvent& evt) const {
  Decision decision{Outcome::kOverShare, {}, core_.queue().size()};
  decision.held = core_.held(RoutingCore::requesterOf(evt));
  return decision;
}

// Records the decision first, then logs and posts one acknowledgement per outcome. Work that
// reached a slot is acknowledged as that slot, everything else as the dispatcher.
void DispatcherImpl::report(const Decision& d, const std::string& intent, const WakeupEvent& evt) {
  const int64_t issue = evt.issue;
  const std::string& repo = evt.repo;
  recordDecision(d, evt);
  switch (d.outcome) {
    case Outcome::kFollowUp:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", issue, repo,
           d.slot);
      acks_.asSlot(d.slot, repo, issue,
                   fmt::format("**{}** received your follow-up: {}", d.slot, intent),
                   "dispatcher: post follow-up ack comment failed");
      return;
    case Outcome::kPrOwner:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", issue, repo,
           d.slot);
      acks_.asSlot(d.slot, repo, issue, pickedUpComment(d.slot, intent),
                   "dispatcher: post PR-owner ack comment failed");
      return;
    case Outcome::kAssigned:
      logf("dispatcher: assigned issue={} repo={} to slot={}", issue, repo, d.slot);
      acks_.asSlot(d.slot, repo, issue, pickedUpComment(d.slot, intent),
                   "dispatcher: post ack comment failed");
      return;
    case Outcome::kQueued:
      // Told apart from a busy queue because here the request waits for the pause to end and not
      // for a slot, and the comment gives the operator's reason.
      if (d.paused) {
        logf("dispatcher: routing paused: queued issue={} repo={} (queue len={})", issue, repo,
             d.queueLength);
        acks_.asDispatcher(repo, issue, pausedComment(d.pauseReason),
                           "dispatcher: post queued-ack comment failed");
        return;
      }
      logf("dispatcher: queued issue={} repo={} (queue len={})", issue, repo, d.queueLength);
      acks_.asDispatcher(
          repo, issue,
          "All slots are currently busy — your request has been queued and will be picked "
          "up when one becomes available.",
          "dispatcher: post queued-ack comment failed");
      return;
    case Outcome::kUpdated:
      logf("dispatcher: updated queued intent for issue={} repo={}", issue, repo);
      acks_.asDispatcher(
          repo, issue,
          fmt::format("Your request is already queued — updated the intent to: {}", intent),
          "dispatcher: post queue-update-ack comment failed");
      return;
    // The number shown is the configured limit, not the current length.
    case Outcome::kFull:
      logf("dispatcher: queue full ({} items), rejected issue={} repo={}", core_.queueLimit(),
           issue, repo);
      acks_.asDispatcher(repo, issue,
                         fmt::format("The request queue is full ({} items). Please retry later.",
                                     core_.queueLimit()),
                         "dispatcher: post queue-full-ack comment failed");
      return;
    case Outcome::kOverShare:
      logf(
          "dispatcher: refused issue={} repo={}: user {} already has {} running or queued (at "
          "most {} per requester)",
          issue, repo, quote(evt.user), requests(d.held), core_.maxPerRequester());
      acks_.asDispatcher(repo, issue, overShareComment(evt.user, d.held, core_.maxPerRequester()),
                         "dispatcher: post refusal comment failed");
      return;
  }
}

}  // namespace vorna::dispatcher
