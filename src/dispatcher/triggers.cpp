// Triggers: every /claude comment and chat request is recorded in the store before it is
// routed and finished with its outcome after, so a second delivery of the same comment changes
// nothing and a trigger cut short by a crash is routed again at the next start.
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <chrono>

#include "base/json.h"
#include "base/package_values.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher_impl.h"

namespace vorna::dispatcher {
namespace {

// What routing decided for the trigger being routed on this thread (routing runs on the
// thread that took the trigger; drains it starts run elsewhere and are not its outcome).
struct TriggerOutcome {
  std::string decision;
  std::string reason;
  std::string slot;
  bool unconfirmed = false;  // the forge did not confirm the comment
};
thread_local TriggerOutcome* routingNow = nullptr;

class OutcomeCapture {
 public:
  OutcomeCapture() : previous_(routingNow) { routingNow = &outcome_; }
  ~OutcomeCapture() { routingNow = previous_; }
  OutcomeCapture(const OutcomeCapture&) = delete;
  OutcomeCapture& operator=(const OutcomeCapture&) = delete;
  const TriggerOutcome& outcome() const { return outcome_; }

 private:
  TriggerOutcome outcome_;
  TriggerOutcome* previous_;
};

// A key of our own for a trigger without a comment id: unique, so such triggers stay apart.
std::string localKey(const Timestamp& received) {
  static std::atomic<uint64_t> sequence{0};
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(received.at.time_since_epoch()).count();
  return fmt::format("local:{}-{}", micros, ++sequence);
}

// The plain-words reason when routing named none (a stop without a working slot, a dropped chat
// message): the outcome counted, or that nothing was decided.
std::string fallbackReason(const std::string& counted) {
  if (counted == "stop") return "stop: no slot was working on it";
  if (counted.empty()) return "no routing decision (see the dispatcher's log)";
  return counted + " (see the dispatcher's log)";
}

}  // namespace

std::string_view triggerSourceName(TriggerSource source) {
  switch (source) {
    case TriggerSource::kRelay:
      return "relay";
    case TriggerSource::kReconcile:
      return "reconcile";
    case TriggerSource::kChat:
      return "chat";
  }
  return "relay";
}

std::optional<TriggerSource> triggerSourceNamed(std::string_view name) {
  for (TriggerSource source :
       {TriggerSource::kRelay, TriggerSource::kReconcile, TriggerSource::kChat}) {
    if (triggerSourceName(source) == name) return source;
  }
  return std::nullopt;
}

std::string commentTriggerKey(int64_t commentId) { return fmt::format("comment:{}", commentId); }

std::optional<int64_t> commentIdOf(std::string_view body) {
  const JsonMap value = parseJsonLenient(body);
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("comment_id");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t id = it->get<uint64_t>();
    if (id > 0 && id <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(id);
    return std::nullopt;
  }
  if (it->is_number_integer()) {
    const int64_t id = it->get<int64_t>();
    return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (id > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    id = id * 10 + (c - '0');
  }
  return id > 0 ? std::optional<int64_t>(id) : std::nullopt;
}

void DispatcherImpl::noteTriggerDecision(const std::string& kind, const std::string& reason) {
  if (!routingNow) return;
  routingNow->decision = kind;
  routingNow->reason = reason;
}

void DispatcherImpl::noteTriggerSlot(const std::string& slot) {
  if (routingNow && !slot.empty()) routingNow->slot = slot;
}

void DispatcherImpl::noteTriggerUnconfirmed() {
  if (routingNow) routingNow->unconfirmed = true;
}

void DispatcherImpl::noteTriggerCounted(const char* outcome) {
  if (routingNow && routingNow->decision.empty()) routingNow->decision = outcome;
}

bool DispatcherImpl::isTrigger(const WakeupEvent& evt) {
  if (evt.event == "matrix_message") return true;
  if (evt.event != "issue_comment") return false;
  if (packageValues().botUsers.contains(evt.user)) return false;
  return parseClaudeCommand(evt.comment).found;
}

void DispatcherImpl::route(const WakeupEvent& evt, std::optional<int64_t> recovered) {
  if (evt.event == "matrix_message") {
    handleMatrixMessage(evt);
  } else {
    handleIssueComment(evt, recovered);
  }
}

void DispatcherImpl::takeTrigger(const WakeupEvent& evt, TriggerSource source,
                                 std::optional<int64_t> commentId) {
  Store* store = persistence_.store();
  // Ordinary comments and bots' comments are no triggers: handled (ignored) as they come.
  const std::optional<int64_t> recovered =
      source == TriggerSource::kReconcile ? commentId : std::nullopt;
  if (!store || !isTrigger(evt)) {
    OutcomeCapture capture;
    route(evt, recovered);
    // An id the forge did not confirm is not remembered (as routeTrigger gives up its key).
    if (capture.outcome().unconfirmed && commentId) forgetCommentId(*commentId);
    return;
  }
  TriggerRecord taken;
  taken.received = now_();
  taken.key = commentId ? commentTriggerKey(*commentId) : localKey(taken.received);
  taken.source = source;
  taken.event = evt;
  if (!store->recordTrigger(taken)) {
    logf("dispatcher: trigger {} for issue={} repo={} was taken before — nothing done", taken.key,
         evt.issue, evt.repo);
    decided("duplicate",
            fmt::format("duplicate: {} on {}#{} was taken before; nothing done", taken.key,
                        evt.repo, evt.issue),
            evt.repo, evt.issue);
    return;
  }
  routeTrigger(std::move(taken));
}

void DispatcherImpl::routeTrigger(TriggerRecord trigger) {
  TriggerOutcome outcome;
  // The forge's comment id, in the key; a trigger reconciliation found is routed with it.
  std::optional<int64_t> commentId;
  if (trigger.key.starts_with("comment:")) {
    int64_t id = 0;
    const std::string_view digits = std::string_view(trigger.key).substr(8);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc() && end == digits.data() + digits.size() && id > 0) commentId = id;
  }
  const std::optional<int64_t> recovered =
      trigger.source == TriggerSource::kReconcile ? commentId : std::nullopt;
  {
    OutcomeCapture capture;
    route(trigger.event, recovered);
    outcome = capture.outcome();
  }
  trigger.finished = true;
  trigger.decided = now_();
  trigger.decision = outcome.decision.empty() ? "ignored" : outcome.decision;
  trigger.reason = outcome.reason.empty() ? fallbackReason(outcome.decision) : outcome.reason;
  trigger.slot = outcome.slot;
  Store* store = persistence_.store();
  store->finishTrigger(trigger);
  // An event may name any comment id: one the forge does not confirm holds no key, so the real
  // comment (or this one, once the forge answers) is still taken.
  // Nor does reconciliation's memory of the id.
  if (outcome.unconfirmed) {
    store->releaseTrigger(trigger.key);
    if (commentId) forgetCommentId(*commentId);
  }
}

void DispatcherImpl::replayUnfinishedTriggers() {
  Store* store = persistence_.store();
  if (!store) return;
  for (TriggerRecord& trigger : store->unfinishedTriggers()) {
    const WakeupEvent& evt = trigger.event;
    // Work is saved on its slot (or in the queue) before the slot hears of it: a trigger whose
    // work the table holds got where it was going, and is not routed a second time.
    std::string found;
    std::string foundSlot;
    {
      auto lock = tableLock();
      const SlotState* slot = core_.findSlot([&](const SlotState& s) {
        return s.status == kBusy && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue &&
               !s.assignedAt.isZero() && s.assignedAt.at >= trigger.received.at;
      });
      if (slot) {
        found = "assigned";
        foundSlot = slot->config.name;
      } else {
        for (const QueuedWork& work : core_.queue()) {
          if (work.evt.repo == evt.repo && work.evt.issue == evt.issue &&
              work.evt.comment == evt.comment && work.evt.matrixRoomId == evt.matrixRoomId) {
            found = "queued";
            break;
          }
        }
      }
    }
    if (!found.empty()) {
      logf(
          "dispatcher: load: trigger {} for issue={} repo={} was {} before the restart — not "
          "routed again",
          trigger.key, evt.issue, evt.repo, foundSlot.empty() ? found : found + " to " + foundSlot);
      trigger.finished = true;
      trigger.decided = now_();
      trigger.decision = found;
      trigger.reason =
          fmt::format("{}: {}#{} {} before the dispatcher restarted", found, evt.repo, evt.issue,
                      foundSlot.empty() ? "was queued" : "went to " + foundSlot);
      trigger.slot = foundSlot;
      store->finishTrigger(trigger);
      continue;
    }
    logf(
        "dispatcher: load: routing trigger {} for issue={} repo={} again: the dispatcher ended "
        "before it was routed",
        trigger.key, evt.issue, evt.repo);
    // Routed again once, not at every start: a trigger whose routing ends the process (or
    // that another crash cuts short) stays finished with this mark instead.
    TriggerRecord mark = trigger;
    mark.finished = true;
    mark.decided = now_();
    mark.decision = "interrupted";
    mark.reason =
        "the dispatcher ended while routing it, and again while routing it after the restart; "
        "not routed a third time";
    store->finishTrigger(mark);
    const std::string key = trigger.key;
    try {
      routeTrigger(std::move(trigger));
    } catch (const std::exception& e) {
      logf("dispatcher: load: routing trigger {} again failed: {}", key, e.what());
    }
  }
}

std::optional<QueuedWork> DispatcherImpl::keptRequest(const std::string& repo, int64_t issue,
                                                      const Timestamp& assignedAt) {
  Store* store = persistence_.store();
  if (!store) return std::nullopt;
  TriggerQuery query;
  query.repo = repo;
  query.issue = issue;
  if (!assignedAt.isZero()) query.until = assignedAt;
  const std::vector<TriggerRecord> found = store->triggers(query);
  // The newest request that gave the work to a slot, directly or through the queue (an update
  // of a waiting request counts as queued and carries its latest words).
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (!it->finished || (it->decision != "assigned" && it->decision != "queued")) continue;
    if (it->event.event != "issue_comment") continue;
    const ClaudeCommand command = parseClaudeCommand(it->event.comment);
    if (!command.found || command.stop) continue;
    QueuedWork work{it->event,
                    command.intent.empty() ? std::string(kNoInstructions) : command.intent};
    // Kept as received: under the write-access check the author was the forge's, not the one
    // the event named, so the requester is left unknown.
    if (writeAccess_) work.evt.user.clear();
    return work;
  }
  return std::nullopt;
}

}  // namespace vorna::dispatcher
