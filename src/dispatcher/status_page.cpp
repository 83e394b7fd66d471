// The operator's read-only status page: GET / (and /status) serves one self-contained HTML
// page that polls GET /status.json.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "dispatcher/dispatcher_impl.h"
#include "dispatcher/status_page_html.h"

namespace vorna::dispatcher {
namespace {

// Whole seconds, cut off rather than rounded: times 1.9 s apart give 1. A zero time at either end,
// or an end before the start, gives 0, so the view carries no negative age even when the clock was
// set back.
int64_t secondsBetween(const Timestamp& from, const Timestamp& to) {
  if (from.isZero() || to.isZero() || to.at < from.at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to.at - from.at).count();
}

// statusPage and statusJson both end here with a finished response: any method but GET and HEAD
// throws it away for a 405.
net::ServerResponse getOnly(const net::ServerRequest& request, net::ServerResponse response) {
  if (request.method != "GET" && request.method != "HEAD") {
    return net::ServerResponse::text(405, "method not allowed\n");
  }
  // Nothing of the page is cached: it is a live view.
  response.headers.push_back({"Cache-Control", "no-store"});
  return response;
}

}  // namespace

// Works only from its input, and takes every age from the one in.now that is also reported as
// generatedAt, so the figures of one view agree with each other.
StatusView tableStatusView(const TableStatusInput& in) {
  const std::string& forge = in.forgeWebUrl;
  const Timestamp& now = in.now;
  StatusView view;
  view.repo = in.repo;
  view.generatedAt = now;
  view.queueLimit = static_cast<int64_t>(in.queueLimit);
  view.paused = in.paused;
  view.pauseReason = in.pauseReason;
  // A pause whose start is unknown leaves pausedSince unset instead of reporting the zero time as
  // a date.
  if (view.paused && !in.pausedAt.isZero()) view.pausedSince = in.pausedAt;
  for (const auto& [name, slot] : in.slots) {
    SlotStatus s;
    s.name = name;
    s.status = slot.status;
    s.url = slot.config.url;
    if (!s.url.empty()) s.thoughtsUrl = s.url + "/thoughts";
    // Only a busy slot reports work; otherwise repo, issue, link and times keep their empty
    // defaults, whatever the slot state holds.
    if (slot.status == kBusy) {
      s.repo = slot.assignedRepo;
      s.issue = slot.assignedIssue;
      s.issueUrl = issueLink(forge, s.repo, s.issue);
      if (!slot.assignedAt.isZero()) {
        s.busySince = slot.assignedAt;
        s.busySeconds = secondsBetween(slot.assignedAt, now);
        // A deadline of 0 means there is none and leaves remainingSeconds unset. An overrun stops
        // at 0: with 3600 s allowed, 3000 s of work leaves 600, and 4000 s leaves 0 rather than
        // -400.
        if (in.taskDeadline.count() > 0) {
          s.remainingSeconds = std::max<int64_t>(in.taskDeadline.count() - s.busySeconds, 0);
        }
      }
    }
    // A busy slot shows only the pull request of its current work; a free one the last it
    // opened (later comments on it come back to this slot).
    if (slot.status != kBusy ||
        (!slot.openedPrDuring.isZero() && slot.openedPrDuring == slot.assignedAt)) {
      // The start time serves as the identity of an assignment: a pull request opened during an
      // earlier one does not match assignedAt, and openedPr stays 0.
      s.openedPr = slot.openedPr;
      s.prUrl =
          pullLink(forge, slot.assignedRepo.empty() ? in.repo : slot.assignedRepo, s.openedPr);
    }
    s.lastFailure = slot.lastFailure;
    if (!in.answers) {
      s.listener = "not asked";
    } else {
      // Answers are looked up by URL, not by slot name, so slots with the same URL share one
      // result. A URL that is not in the map counts as "no answer".
      const auto it = in.answers->find(slot.config.url);
      s.listener = it != in.answers->end() && it->second ? "answers" : "no answer";
    }
    view.slots.push_back(std::move(s));
  }
  for (const QueuedWork& work : in.queue) {
    QueueEntryStatus q;
    q.repo = work.evt.repo;
    q.issue = work.evt.issue;
    q.issueUrl = issueLink(forge, q.repo, q.issue);
    q.intent = work.intent;
    q.source = work.evt.matrixSource ? "chat" : "forge";
    q.room = work.evt.matrixRoomId;
    // With no log or no known start, waitingSince stays unset and waitingSeconds stays 0; a reader
    // must test the former to tell "unknown" from "just queued".
    if (in.decisions) q.waitingSince = in.decisions->waitingSince(q.repo, q.issue);
    if (q.waitingSince) q.waitingSeconds = secondsBetween(*q.waitingSince, now);
    view.queue.push_back(std::move(q));
  }
  if (in.decisions) view.decisions = in.decisions->recent();
  return view;
}

StatusView DispatcherImpl::statusView() const {
  // The table as of the last decision: the page never waits for one in progress.
  const std::shared_ptr<const Published> table = published();
  // Without a prober this stays empty and is passed as null below, so slots read "not asked"
  // instead of "no answer".
  std::map<std::string, bool> answers;
  if (prober_) {
    std::vector<std::string> urls;
    for (const auto& [name, slot] : table->slots) urls.push_back(slot.config.url);
    answers = prober_->answers(urls);
  }
  // The input only refers to table and answers, so both must outlive this call; the view gets its
  // own copies. The designators must keep the member order of TableStatusInput, as C++ demands.
  StatusView view = tableStatusView({.repo = repo_,
                                     .slots = table->slots,
                                     .queue = table->queue,
                                     .queueLimit = core_.queueLimit(),
                                     .forgeWebUrl = statusPage_.forgeWebUrl,
                                     .now = now_(),
                                     .answers = prober_ ? &answers : nullptr,
                                     .decisions = &decisions_,
                                     .paused = table->settings.paused,
                                     .pauseReason = table->settings.pauseReason,
                                     .pausedAt = table->settings.pausedAt,
                                     .taskDeadline = taskDeadline_});
  // Without a reconciler intervalSeconds stays 0, which encodeStatusView and renderStatusTable
  // take as the sign to leave the section out.
  if (reconciler_) {
    view.reconcile.intervalSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(reconciler_->interval()).count();
    view.reconcile.recovered = recovered_.load();
    // The last run and its error are read under one lock so that they belong together; the
    // recovered count is loaded before it and may be from a slightly earlier moment.
    std::lock_guard lock(reconcileMu_);
    view.reconcile.lastRun = lastRun_;
    view.reconcile.lastError = lastRunError_;
  }
  return view;
}

net::ServerResponse statusPage(const net::ServerRequest& request) {
  net::ServerResponse response;
  response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
  // The page runs only its own inline script and talks only to this dispatcher.
  response.headers.push_back(
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
       "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'"});
  response.body = std::string(statusPageFiles().front().content);
  return getOnly(request, std::move(response));
}

net::ServerResponse statusJson(const net::ServerRequest& request,
                               const std::function<StatusView()>& view) {
  // Refused before view() is called, because building a view may probe the listeners. The empty
  // response is dropped for the 405.
  if (request.method != "GET" && request.method != "HEAD") return getOnly(request, {});
  net::ServerResponse response;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = encodeStatusView(view()) + "\n";
  return getOnly(request, std::move(response));
}

void DispatcherImpl::addStatusRoutes(net::Router& router) {
  // The /status.json handler holds this pointer, so the dispatcher lives at least as long as that
  // handler. The object must already be owned by a shared_ptr here. The inner lambda may borrow
  // self because statusJson calls it before returning.
  std::shared_ptr<const DispatcherImpl> self = shared_from_this();
  router.handle("/", statusPage).handle("/status", statusPage);
  router.handle("/status.json", [self](const net::ServerRequest& request) {
    return statusJson(request, [&] { return self->statusView(); });
  });
}

}  // namespace vorna::dispatcher
