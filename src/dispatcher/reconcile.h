#pragma once

// Reconciliation with the forge: the webhook is tried once, so what the relay never delivered
// (it was down, the dispatcher was down) is found by listing the repository's comments now
// and then and taking every /claude command nobody took yet.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/rfc3339.h"
#include "events/wakeup_event.h"
#include "forge/repo_comments.h"

namespace vorna::dispatcher {

// A run lists from its cursor less this, so a comment the forge stamped a little before the
// cursor (clocks apart, a slow write) is not missed; what it lists again is known by its id.
inline constexpr std::chrono::minutes kReconcileOverlap{5};
// Never further back than this: after a long outage, older requests are not started.
inline constexpr std::chrono::hours kReconcileLookback{24};
inline constexpr std::chrono::seconds kMinReconcileInterval{1};
// A relay delivery without a comment id is the forge's comment with the same repository,
// issue, author and text when it arrived at most kMatchEarly before the forge's created_at
// (the clocks of the two machines differ) and at most kMatchLate after it (a slow relay).
inline constexpr std::chrono::minutes kMatchEarly{1};
inline constexpr std::chrono::minutes kMatchLate{10};
// Deliveries and recovered comments kept for matching, at most (the oldest go first), and
// for no longer than the look-back.
inline constexpr std::size_t kMaxMatchEntries = 10000;

// Where a run starts listing: the cursor less the overlap; without a cursor, `now` less the
// interval and the overlap; never before now less the look-back (`clamped` then).
struct ReconcileWindow {
  Timestamp since;
  bool clamped = false;
};
ReconcileWindow reconcileWindow(const std::optional<Timestamp>& cursor, const Timestamp& now,
                                std::chrono::milliseconds interval);

// The cursor after a run that started at `runStart` and listed `listing`: the run's start when
// it listed everything, else the created_at of the last comment listed (what is left was
// created at or after it). Never before `cursor`.
Timestamp advancedCursor(const std::optional<Timestamp>& cursor,
                         const forge::RepoCommentListing& listing, const Timestamp& runStart);

// The relay's deliveries of comments without an id, and the comments reconciliation took,
// paired one to one by repository, issue, author, text (unless the comment was edited) and
// time (kMatchEarly, kMatchLate):
// a comment the relay delivered is not taken again, and a late delivery of a comment already
// taken is not routed again. Thread-safe.
class DeliveryMatcher {
 public:
  struct Entry {
    std::string repo;
    int64_t issue = 0;
    std::string user;
    std::string text;
    std::chrono::system_clock::time_point at;  // received (relay) or created (forge)
    // A forge comment edited since it was made: its text is no longer what the relay
    // brought, so it pairs whatever a delivery's text.
    bool edited = false;
  };

  // A relay delivery: true when it pairs with a comment taken already (a duplicate); else it
  // is kept for a later run to pair with.
  bool relayDelivered(Entry delivery);
  // A forge comment nobody took by its id: true when it pairs with a relay delivery (the relay
  // brought it); else it is kept as taken, for a late delivery to pair with.
  bool claimForgeComment(Entry comment);
  // Deliveries received before this process started, from the store.
  void addDeliveries(std::vector<Entry> deliveries);
  // Forgets what is older than the look-back before `now`.
  void expire(std::chrono::system_clock::time_point now);

 private:
  // An entry as kept: its marks as digests, so what anyone may post to /wakeup takes a few
  // dozen bytes an entry whatever its size.
  struct Kept {
    std::string place;  // repository, issue and author
    std::string text;
    std::chrono::system_clock::time_point at;
    bool edited = false;
  };
  static Kept kept(const Entry& entry);
  static bool pairs(const Kept& delivery, const Kept& comment);
  static void keep(std::deque<Kept>& list, Kept entry);

  std::mutex mu_;
  std::deque<Kept> deliveries_;  // not paired yet, oldest first
  std::deque<Kept> taken_;       // forge comments taken, not paired yet
};

// One reconciliation run, with its ties to the dispatcher as functions.
class Reconciler {
 public:
  struct Hooks {
    // The repository's comments updated at or after the time (throws on failure).
    std::function<forge::RepoCommentListing(const Timestamp& since)> list;
    // Takes the comment id: false when a trigger with it was taken already (from the relay or
    // an earlier run), so nobody else takes it from now on.
    std::function<bool(int64_t commentId)> claim;
    // Routes the comment as the relay would have delivered it.
    std::function<void(const forge::RepoComment&)> take;
    std::function<std::optional<Timestamp>()> loadCursor;
    std::function<void(const Timestamp&)> saveCursor;
    // Relay deliveries without an id received in [since, until], kept from before this
    // start; asked once, by the first run. May be empty.
    std::function<std::vector<DeliveryMatcher::Entry>(const Timestamp& since,
                                                      const Timestamp& until)>
        deliveriesBefore;
    std::function<Timestamp()> now;
    std::function<void(const std::string&)> log;
  };
  Reconciler(std::string repo, std::chrono::milliseconds interval, Hooks hooks);

  struct Run {
    Timestamp since;
    std::size_t listed = 0;     // comments the forge listed
    std::size_t recovered = 0;  // taken by this run
    std::size_t delivered = 0;  // paired with a relay delivery that had no id
    bool complete = true;
    Timestamp cursor;  // saved after the run
  };
  // Lists, takes every new /claude comment, then saves the cursor. A failed listing throws and
  // leaves the cursor as it was.
  Run runOnce();

  DeliveryMatcher& matcher() { return matcher_; }
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  const std::string repo_;
  const std::chrono::milliseconds interval_;
  const Hooks hooks_;
  DeliveryMatcher matcher_;
  const Timestamp started_;  // deliveries before it come from deliveriesBefore
  bool seeded_ = false;
};

}  // namespace vorna::dispatcher
