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

int64_t secondsBetween(const Timestamp& from, const Timestamp& to) {
  if (from.isZero() || to.isZero() || to.at < from.at) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(to.at - from.at).count();
}

net::ServerResponse getOnly(const net::ServerRequest& request, net::ServerResponse response) {
  if (request.method != "GET" && request.method != "HEAD") {
    return net::ServerResponse::text(405, "method not allowed\n");
  }
  // Nothing of the page is cached: it is a live view.
  response.headers.push_back({"Cache-Control", "no-store"});
  return response;
}

}  // namespace

StatusView DispatcherImpl::statusView() const {
  // The table as of the last decision: the page never waits for one in progress.
  const std::shared_ptr<const Published> table = published();
  const std::map<std::string, SlotState>& slots = table->slots;
  const std::vector<QueuedWork>& queue = table->queue;
  const Timestamp now = now_();
  const std::string& forge = statusPage_.forgeWebUrl;

  std::map<std::string, bool> answers;
  if (prober_) {
    std::vector<std::string> urls;
    for (const auto& [name, slot] : slots) urls.push_back(slot.config.url);
    answers = prober_->answers(urls);
  }

  StatusView view;
  view.repo = repo_;
  view.generatedAt = now;
  view.queueLimit = static_cast<int64_t>(core_.queueLimit());
  view.paused = table->settings.paused;
  view.pauseReason = table->settings.pauseReason;
  if (view.paused && !table->settings.pausedAt.isZero())
    view.pausedSince = table->settings.pausedAt;
  for (const auto& [name, slot] : slots) {
    SlotStatus s;
    s.name = name;
    s.status = slot.status;
    s.url = slot.config.url;
    if (!s.url.empty()) s.thoughtsUrl = s.url + "/thoughts";
    if (slot.status == kBusy) {
      s.repo = slot.assignedRepo;
      s.issue = slot.assignedIssue;
      s.issueUrl = issueLink(forge, s.repo, s.issue);
      if (!slot.assignedAt.isZero()) {
        s.busySince = slot.assignedAt;
        s.busySeconds = secondsBetween(slot.assignedAt, now);
        if (taskDeadline_.count() > 0) {
          s.remainingSeconds = std::max<int64_t>(taskDeadline_.count() - s.busySeconds, 0);
        }
      }
    }
    // A busy slot shows only the pull request of its current work; a free one the last it
    // opened (later comments on it come back to this slot).
    if (slot.status != kBusy ||
        (!slot.openedPrDuring.isZero() && slot.openedPrDuring == slot.assignedAt)) {
      s.openedPr = slot.openedPr;
      s.prUrl = pullLink(forge, slot.assignedRepo.empty() ? repo_ : slot.assignedRepo, s.openedPr);
    }
    s.lastFailure = slot.lastFailure;
    s.listener = !prober_ ? "not asked" : (answers[slot.config.url] ? "answers" : "no answer");
    view.slots.push_back(std::move(s));
  }
  for (const QueuedWork& work : queue) {
    QueueEntryStatus q;
    q.repo = work.evt.repo;
    q.issue = work.evt.issue;
    q.issueUrl = issueLink(forge, q.repo, q.issue);
    q.intent = work.intent;
    q.source = work.evt.matrixSource ? "chat" : "forge";
    q.room = work.evt.matrixRoomId;
    q.waitingSince = decisions_.waitingSince(q.repo, q.issue);
    if (q.waitingSince) q.waitingSeconds = secondsBetween(*q.waitingSince, now);
    view.queue.push_back(std::move(q));
  }
  view.decisions = decisions_.recent();
  if (reconciler_) {
    view.reconcile.intervalSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(reconciler_->interval()).count();
    view.reconcile.recovered = recovered_.load();
    std::lock_guard lock(reconcileMu_);
    view.reconcile.lastRun = lastRun_;
    view.reconcile.lastError = lastRunError_;
  }
  return view;
}

void DispatcherImpl::addStatusRoutes(net::Router& router) {
  std::shared_ptr<const DispatcherImpl> self = shared_from_this();
  auto page = [](const net::ServerRequest& request) {
    net::ServerResponse response;
    response.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
    // The page runs only its own inline script and talks only to this dispatcher.
    response.headers.push_back(
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
         "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'"});
    response.body = std::string(statusPageFiles().front().content);
    return getOnly(request, std::move(response));
  };
  router.handle("/", page).handle("/status", page);
  router.handle("/status.json", [self](const net::ServerRequest& request) {
    net::ServerResponse response;
    response.headers.push_back({"Content-Type", "application/json"});
    response.body = encodeStatusView(self->statusView()) + "\n";
    return getOnly(request, std::move(response));
  });
}

}  // namespace vorna::dispatcher
