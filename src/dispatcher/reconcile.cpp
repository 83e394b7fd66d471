/*
 * Finds /claude comments on the forge that the relay did not bring and hands them over for
 * routing. A run turns the cursor into a listing window, drops comments that are too old, no
 * request, by a bot or already claimed by id, and asks DeliveryMatcher about the rest. The matcher
 * pairs them with deliveries that came without an id; only a comment without a partner is taken.
 * Its two lists are shared between the runs and the relay's path, under one mutex. The cursor is
 * saved last, so a run that throws earlier leaves the next one to start from the same place.
 */
#include "dispatcher/reconcile.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <utility>

#include "base/package_values.h"
#include "base/quote.h"
#include "dispatcher/claude_command.h"
#include "net/dispatch_signature.h"

namespace vorna::dispatcher {
namespace {

using std::chrono::system_clock;

Timestamp utc(system_clock::time_point at) { return {at, 0}; }

constexpr std::string_view kDigestKey = "vorna delivery match";

// The dispatcher's own acknowledgements repeat the intent, or the operator's pause reason,
// which may hold "/claude": taken as requests they would start the work again at every run.
bool isAcknowledgement(std::string_view body) {
  static const std::regex kAck(
      R"(^(Picked up by \*\*[^*\n]+\*\* — I'll get started on: |\*\*[^*\n]+\*\* received your )"
      R"(follow-up: |Your request is already queued — updated the intent to: |Routing is paused )"
      R"(by the operator( \(| — )))");
  return std::regex_search(body.begin(), body.end(), kAck);
}

}  // namespace

ReconcileWindow reconcileWindow(const std::optional<Timestamp>& cursor, const Timestamp& now,
                                std::chrono::milliseconds interval) {
  const system_clock::time_point earliest = now.at - kReconcileLookback;
  // With now at 12:00 and an interval of one minute, no cursor gives 11:54 and a cursor of 11:50
  // gives 11:45. A zero cursor counts as none.
  const system_clock::time_point from = cursor && !cursor->isZero()
                                            ? cursor->at - kReconcileOverlap
                                            : now.at - interval - kReconcileOverlap;
  if (from < earliest) return {utc(earliest), true};
  return {utc(from), false};
}

Timestamp advancedCursor(const std::optional<Timestamp>& cursor,
                         const forge::RepoCommentListing& listing, const Timestamp& runStart) {
  system_clock::time_point next = runStart.at;
  // The last listed comment marks how far a cut-off listing got, which relies on the listing being
  // in order of creation.
  if (!listing.complete && !listing.comments.empty()) {
    next = std::min(next, listing.comments.back().createdAt.at);
  }
  // Cut off with nothing listed, so no progress is known and the old cursor stays.
  if (!listing.complete && listing.comments.empty() && cursor) next = cursor->at;
  // The overlap can end a cut-off listing before the cursor: with the cursor at 11:40 and a last
  // comment of 11:37, it stays at 11:40.
  if (cursor && cursor->at > next) next = cursor->at;
  return utc(next);
}

// Repository o/r, user ann and issue 7 read as 3:o/r3:ann7. The text has its own digest, so an
// edited comment can still be matched by place and time.
DeliveryMatcher::Kept DeliveryMatcher::kept(const Entry& e) {
  // Lengths first, so no two different triples read alike.
  const std::string place =
      fmt::format("{}:{}{}:{}{}", e.repo.size(), e.repo, e.user.size(), e.user, e.issue);
  return {net::hmacSha256(kDigestKey, place), net::hmacSha256(kDigestKey, e.text), e.at, e.edited};
}

// A comment created at 12:00 pairs with deliveries from 11:59 to 12:10, both ends included. Only
// the comment's edited mark counts.
bool DeliveryMatcher::pairs(const Kept& delivery, const Kept& comment) {
  return delivery.place == comment.place && (comment.edited || delivery.text == comment.text) &&
         delivery.at >= comment.at - kMatchEarly && delivery.at <= comment.at + kMatchLate;
}

// The caller holds mu_. Making room before adding keeps the list within kMaxMatchEntries.
void DeliveryMatcher::keep(std::deque<Kept>& list, Kept entry) {
  if (list.size() >= kMaxMatchEntries) list.pop_front();
  list.push_back(std::move(entry));
}

// Searching and keeping happen under one hold of the lock. Otherwise a delivery and its comment
// arriving together could each miss the other, and both would be routed. A match is erased, so two
// equal comments need two deliveries.
bool DeliveryMatcher::relayDelivered(Entry entry) {
  Kept delivery = kept(entry);
  std::lock_guard lock(mu_);
  const auto it = std::find_if(taken_.begin(), taken_.end(),
                               [&](const Kept& comment) { return pairs(delivery, comment); });
  if (it != taken_.end()) {
    taken_.erase(it);
    return true;
  }
  keep(deliveries_, std::move(delivery));
  return false;
}

bool DeliveryMatcher::claimForgeComment(Entry entry) {
  Kept comment = kept(entry);
  std::lock_guard lock(mu_);
  const auto it = std::find_if(deliveries_.begin(), deliveries_.end(),
                               [&](const Kept& delivery) { return pairs(delivery, comment); });
  if (it != deliveries_.end()) {
    deliveries_.erase(it);
    return true;
  }
  keep(taken_, std::move(comment));
  return false;
}

void DeliveryMatcher::addDeliveries(std::vector<Entry> deliveries) {
  std::vector<Kept> older;
  older.reserve(deliveries.size());
  for (const Entry& e : deliveries) older.push_back(kept(e));
  std::sort(older.begin(), older.end(), [](const Kept& a, const Kept& b) { return a.at < b.at; });
  std::lock_guard lock(mu_);
  // Older than every delivery of this process: they go in front.
  while (!older.empty() && deliveries_.size() < kMaxMatchEntries) {
    deliveries_.push_front(std::move(older.back()));
    older.pop_back();
  }
}

void DeliveryMatcher::expire(system_clock::time_point now) {
  std::lock_guard lock(mu_);
  const auto old = [&](const Kept& e) { return e.at + kReconcileLookback < now; };
  std::erase_if(deliveries_, old);
  std::erase_if(taken_, old);
}

// started_ reads the clock through hooks_, so hooks_ must stay declared before it; the parameter
// has been moved from by then.
Reconciler::Reconciler(std::string repo, std::chrono::milliseconds interval, Hooks hooks)
    : repo_(std::move(repo)),
      interval_(interval),
      hooks_(std::move(hooks)),
      started_(hooks_.now()) {}

Reconciler::Run Reconciler::runOnce() {
  // Taken before the listing, so a comment created while the forge is being read lies after the
  // new cursor and is left for the next run.
  const Timestamp start = hooks_.now();
  const std::optional<Timestamp> cursor = hooks_.loadCursor();
  const ReconcileWindow window = reconcileWindow(cursor, start, interval_);
  if (window.clamped) {
    hooks_.log(fmt::format(
        "dispatcher: reconcile: the cursor {} is more than {}h back; listing from {} only",
        cursor ? formatRfc3339(*cursor) : "(none)", kReconcileLookback.count(),
        formatRfc3339(window.since)));
  }
  const forge::RepoCommentListing listing = hooks_.list(window.since);
  // Marked as done only after the entries are in, so a throw here lets the next run try again. The
  // lower bound lies ten minutes before the window, more than the one minute a delivery may
  // precede its comment.
  if (!seeded_ && hooks_.deliveriesBefore) {
    matcher_.addDeliveries(hooks_.deliveriesBefore(utc(window.since.at - kMatchLate), started_));
    seeded_ = true;
  }
  matcher_.expire(start.at);
  Run run;
  run.since = window.since;
  run.listed = listing.comments.size();
  run.complete = listing.complete;
  for (const forge::RepoComment& c : listing.comments) {
    // Created before the window: an edit of an old comment, which is no new request.
    if (c.createdAt.at < window.since.at) continue;
    if (!parseClaudeCommand(c.body).found || isAcknowledgement(c.body)) continue;
    if (packageValues().botUsers.contains(c.author)) continue;
    // Claimed before matching because a pairing uses up the delivery. When the overlap lists the
    // comment again, only its claimed id keeps it from being taken as new.
    if (!hooks_.claim(c.id)) continue;
    // Whole seconds are compared: 12:00:00.2 and 12:00:00.9 count as unedited. For an edited
    // comment the matcher ignores the text.
    const bool edited = std::chrono::floor<std::chrono::seconds>(c.updatedAt.at) >
                        std::chrono::floor<std::chrono::seconds>(c.createdAt.at);
    if (matcher_.claimForgeComment({repo_, c.issue, c.author, c.body, c.createdAt.at, edited})) {
      ++run.delivered;
      continue;
    }
    hooks_.log(fmt::format(
        "dispatcher: reconcile: recovered comment id={} issue={} repo={} by user {} created {}",
        c.id, c.issue, repo_, quote(c.author), formatRfc3339(c.createdAt)));
    hooks_.take(c);
    ++run.recovered;
  }
  if (!listing.complete) {
    hooks_.log(fmt::format(
        "dispatcher: reconcile: stopped after {} pages ({} comments); the next run goes on from "
        "there",
        listing.pages, listing.comments.size()));
  }
  run.cursor = advancedCursor(cursor, listing, start);
  hooks_.saveCursor(run.cursor);
  return run;
}

}  // namespace vorna::dispatcher
