// Reconciliation inside the dispatcher: the runs, and how what they find is routed.
#include <fmt/format.h>

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "base/package_values.h"
#include "base/quote.h"
#include "base/url.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher_impl.h"
#include "forge/forge_records.h"

namespace vorna::dispatcher {

// Without a positive interval or a forge client, reconciler_ stays null, and reconcileOnce,
// reconcile and relayTriggerIsNew return early on that. The HTTP client is moved into its member
// first because the forge client is built on it.
void DispatcherImpl::setUpReconciler(ReconcileSettings settings) {
  if (settings.interval.count() <= 0 || !settings.forge) return;
  reconcileHttp_ = std::move(settings.forge);
  reconcileForge_ = std::make_unique<forge::ForgejoClient>(
      *reconcileHttp_, std::string(settings.forgeUrl), std::move(settings.token));
  Reconciler::Hooks hooks;
  hooks.list = [this](const Timestamp& since) {
    return forge::listRepoComments(*reconcileForge_, repo_, since);
  };
  // The store is asked first, since its record can outlast this process. The ids in memory cover a
  // store that has no record of the trigger.
  hooks.claim = [this](int64_t id) {
    Store* store = persistence_.store();
    if (store && store->findTrigger(commentTriggerKey(id))) return false;
    return rememberCommentId(id);
  };
  hooks.take = [this](const forge::RepoComment& c) { takeRecovered(c); };
  // The store's cursor survives a restart; the one in memory serves a store that keeps none.
  hooks.loadCursor = [this]() -> std::optional<Timestamp> {
    {
      std::lock_guard lock(reconcileMu_);
      if (cursor_) return cursor_;
    }
    Store* store = persistence_.store();
    return store ? store->reconcileCursor(repo_) : std::nullopt;
  };
  // The lock covers only the copy in memory and is released before the store is called.
  hooks.saveCursor = [this](const Timestamp& cursor) {
    {
      std::lock_guard lock(reconcileMu_);
      cursor_ = cursor;
    }
    if (Store* store = persistence_.store()) store->setReconcileCursor(repo_, cursor);
  };
  // Deliveries without an id from before this start, kept by the store: a comment the relay
  // brought just before a restart is not taken again by the first run after it.
  hooks.deliveriesBefore = [this](const Timestamp& since, const Timestamp& until) {
    std::vector<DeliveryMatcher::Entry> out;
    Store* store = persistence_.store();
    if (!store) return out;
    // Only relay comments whose key starts with "local:" are wanted. Those known by a comment id
    // are refused by the claim hook and need no matching.
    for (const TriggerRecord& t : store->triggers({.since = since, .until = until})) {
      if (t.source != TriggerSource::kRelay || !t.key.starts_with("local:") ||
          t.event.event != "issue_comment") {
        continue;
      }
      out.push_back({t.event.repo, t.event.issue, t.event.user, t.event.comment, t.received.at});
    }
    return out;
  };
  hooks.now = now_;
  hooks.log = log_;
  reconciler_ = std::make_unique<Reconciler>(repo_, settings.interval, std::move(hooks));
}

// Failures end here, so one bad run does not stop the loop in reconcile. False covers a missing
// reconciler, a shutdown and a failed run; only the last is logged and kept in lastRunError_.
bool DispatcherImpl::reconcileOnce() {
  if (!reconciler_) return false;
  try {
    // reconcileMu_ must not be held here: the claim and cursor hooks lock it themselves during the
    // run, which would deadlock.
    const Reconciler::Run run = reconciler_->runOnce();
    std::lock_guard lock(reconcileMu_);
    lastRun_ = now_();
    lastRunError_.clear();
    (void)run;
    return true;
  } catch (const std::exception& e) {
    // Cut short by the shutdown: nothing went wrong.
    if (const CancellationToken* stop = stopping_.load(); stop && stop->cancelled()) return false;
    logf("dispatcher: reconcile: run failed: {} (next try in {}s)", e.what(),
         std::chrono::duration_cast<std::chrono::seconds>(reconciler_->interval()).count());
    std::lock_guard lock(reconcileMu_);
    lastRunError_ = e.what();
    return false;
  }
}

void DispatcherImpl::reconcile(const CancellationToken& stop) {
  if (!reconciler_) return;
  logf("dispatcher: reconcile: listing the comments of {} every {}s (overlap {} min)", repo_,
       std::chrono::duration_cast<std::chrono::seconds>(reconciler_->interval()).count(),
       kReconcileOverlap.count());
  // Set before the first run, so that reconcileOnce can tell a run cut short by the shutdown from
  // one that failed.
  stopping_ = &stop;
  // The first run starts at once, not after an interval, so what was missed while the dispatcher
  // was down is looked for right away.
  do {
    reconcileOnce();
  } while (!stop.waitFor(reconciler_->interval()));
}

// True when the id is new, and from then on it is taken. Checking and adding share one lock, so of
// the relay and a run asking at the same moment only one gets true. Ids older than the look-back
// are dropped first and count as new again.
bool DispatcherImpl::rememberCommentId(int64_t id) {
  const auto now = now_().at;
  std::lock_guard lock(reconcileMu_);
  std::erase_if(commentIds_,
                [&](const auto& entry) { return entry.second + kReconcileLookback < now; });
  if (commentIds_.contains(id)) return false;
  if (commentIds_.size() >= kMaxMatchEntries) commentIds_.erase(commentIds_.begin());
  commentIds_[id] = now;
  return true;
}

// Afterwards rememberCommentId accepts the same id as new.
void DispatcherImpl::forgetCommentId(int64_t id) {
  std::lock_guard lock(reconcileMu_);
  commentIds_.erase(id);
}

// Builds the event in the form a relay delivery has, so a recovered comment goes through
// takeTrigger like any other trigger. The comment's id goes along with it.
void DispatcherImpl::takeRecovered(const forge::RepoComment& c) {
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = repo_;
  evt.issue = c.issue;
  evt.user = c.author;
  evt.comment = c.body;
  // What the relay's event would have carried; a request goes on without it.
  try {
    // The name is split at its first slash and each half escaped on its own: o/r becomes
    // repos/o/r/issues/7 for issue 7, with the separating slash left as it is.
    const size_t slash = repo_.find('/');
    evt.title =
        forge::decodeIssue(
            forge::forgejoGet(
                *reconcileForge_,
                fmt::format("repos/{}/{}/issues/{}", escapePathSegment(repo_.substr(0, slash)),
                            escapePathSegment(repo_.substr(slash + 1)), c.issue)))
            .title;
  } catch (const std::exception& e) {
    logf("dispatcher: reconcile: reading the title of issue={} repo={} failed: {}", c.issue, repo_,
         e.what());
  }
  ++recovered_;
  metrics_->reconcileRecovered.inc();
  decided("recovered",
          fmt::format("recovered: comment {} by {} on {}#{}, which no relay delivery brought", c.id,
                      c.author, repo_, c.issue),
          repo_, c.issue);
  takeTrigger(evt, TriggerSource::kReconcile, c.id);
}

// True lets the caller go on routing. The call also leaves a trace: a new id is remembered, and a
// delivery without an id is kept in the matcher, so a later run does not recover the same comment.
bool DispatcherImpl::relayTriggerIsNew(const WakeupEvent& evt, std::optional<int64_t> commentId) {
  if (!reconciler_) return true;
  // What routing ignores anyway is no trigger.
  if (packageValues().botUsers.contains(evt.user) || !parseClaudeCommand(evt.comment).found) {
    return true;
  }
  std::string why;
  if (commentId) {
    // The store's record of the id, when it keeps one, decides (takeTrigger); this one covers a
    // store that keeps none.
    Store* store = persistence_.store();
    // An id already in memory but also found in the store still gives true, which leaves the
    // decision to takeTrigger. Only an id known to memory alone is turned away here.
    if (rememberCommentId(*commentId) ||
        (store && store->findTrigger(commentTriggerKey(*commentId)))) {
      return true;
    }
    why = fmt::format("comment {} was taken already", *commentId);
  } else if (reconciler_->matcher().relayDelivered(
                 {evt.repo, evt.issue, evt.user, evt.comment, now_().at})) {
    why = "reconciliation found the comment on the forge and routed it already";
  } else {
    return true;
  }
  logf("dispatcher: issue_comment for issue={} repo={} by user {}: {}; not routed again", evt.issue,
       evt.repo, quote(evt.user), why);
  decided("duplicate",
          fmt::format("duplicate: {} on {}#{}; nothing done", why, evt.repo, evt.issue), evt.repo,
          evt.issue);
  return false;
}

}  // namespace vorna::dispatcher
