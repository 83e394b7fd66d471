/*
 * Follows a Matrix account by long-polling and passes new plain-text messages from watched rooms
 * and permitted senders to a callback. `Run` finds out the account's own ID if needed, makes a
 * first sync that only supplies a position, rooms and invites, then loops, feeding each answer's
 * batch token into the next request. For each answer it accepts invites before delivering
 * messages, and delivery first fetches what a shortened timeline left out. The set of watched
 * rooms is guarded by a mutex, so rooms can be added while the loop runs.
 */
#include "matrix/sync.h"

#include <fmt/format.h>

#include <utility>

#include "base/error.h"
#include "base/json.h"

namespace vorna {
namespace {

// A missed stretch of a room is read this many events a page, at most this many pages.
constexpr int kGapPageSize = 100;
// Together with the page size this caps one gap at 100 * 10 = 1000 events for a room.
constexpr int kMaxGapPages = 10;

// Whether the content replaces an earlier message (an edit).
bool isEdit(const JsonMap& content) {
  // A relation of an unexpected shape counts as no edit, so such a message is still delivered.
  const auto relation = content.find("m.relates_to");
  if (relation == content.end() || !relation->is_object()) return false;
  const auto type = relation->find("rel_type");
  return type != relation->end() && type->is_string() && type->get<std::string>() == "m.replace";
}

// The text of a plain-text message, or empty text when the content is not one. An edit is
// not a new message.
std::string messageText(const std::string& content) {
  const JsonMap value = parseJsonLenient(content);
  if (!value.is_object() || isEdit(value)) return {};
  // A field that cannot be read makes the event count as no text. Otherwise the error would pass
  // through `deliver` and end `Run`.
  try {
    if (jsonStringField(value, "msgtype") != "m.text") return {};
    return jsonStringField(value, "body");
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

// The log function starts as one that does nothing, so the other methods can call it without a
// check.
MatrixSyncer::MatrixSyncer(MatrixSyncClient client, std::string mxid, bool watchAll,
                           MessageCallback onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      logf_([](const std::string&) {}) {}

std::shared_ptr<MatrixSyncer> newMatrixSyncer(MatrixSyncClient client, std::string mxid,
                                              bool watchAll,
                                              MatrixSyncer::MessageCallback onMessage) {
  return std::make_shared<MatrixSyncer>(std::move(client), std::move(mxid), watchAll,
                                        std::move(onMessage));
}

void MatrixSyncer::AddRoom(std::string_view roomId) {
  if (roomId.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.emplace(roomId);
}

// Replaces the whole list instead of adding to it. It takes no lock, so it belongs before `Run`
// starts.
void MatrixSyncer::SetAllowedSenders(const std::vector<std::string>& senders) {
  allowedSenders_ = std::set<std::string>(senders.begin(), senders.end());
}

void MatrixSyncer::setLogf(LogFunction logf) { logf_ = std::move(logf); }

// An empty list lets every sender through.
bool MatrixSyncer::senderAllowed(const std::string& sender) const {
  return allowedSenders_.empty() || allowedSenders_.contains(sender);
}

bool MatrixSyncer::shouldProcess(const std::string& roomId) const {
  if (watchAll_) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(roomId);
}

// A failed join is logged and skipped so that the remaining invites still get their turn; a room
// is watched only after its join succeeded.
void MatrixSyncer::acceptInvites(const MatrixSyncResponse& answer, const char* what) {
  for (const auto& roomId : answer.invite) {
    logf_(fmt::format("matrix sync: {} {}", what, roomId));
    try {
      client_.joinRoom(roomId);
    } catch (const std::exception& e) {
      logf_(fmt::format("matrix sync: join {} failed: {}", roomId, e.what()));
      continue;
    }
    AddRoom(roomId);
  }
}

// Reads backwards from the start of the timeline towards `since`, then returns the events
// reversed, oldest first: pages 9, 8 and 7, 6 come back as 6, 7, 8, 9.
std::vector<MatrixRoomEvent> MatrixSyncer::missedEvents(const MatrixJoinedRoom& room,
                                                        const std::string& since) const {
  std::vector<MatrixRoomEvent> newestFirst;
  std::string from = room.prevBatch;
  for (int page = 0; page < kMaxGapPages; ++page) {
    MatrixEventsPage batch;
    try {
      batch = client_.eventsBetween(room.roomId, from, since, kGapPageSize);
    } catch (const std::exception& e) {
      logf_(fmt::format("matrix sync: reading missed messages of {} failed: {}", room.roomId,
                        e.what()));
      // The pages read so far are kept, so a failure loses only the older part of the gap.
      return {newestFirst.rbegin(), newestFirst.rend()};
    }
    newestFirst.insert(newestFirst.end(), batch.events.begin(), batch.events.end());
    // An unchanged token would fetch the same page again, so it ends the walk just as an empty
    // page or a missing token does.
    if (batch.events.empty() || batch.end.empty() || batch.end == from) {
      return {newestFirst.rbegin(), newestFirst.rend()};
    }
    from = batch.end;
  }
  logf_(fmt::format("matrix sync: more than {} missed events in {}; the older ones are skipped",
                    kGapPageSize * kMaxGapPages, room.roomId));
  return {newestFirst.rbegin(), newestFirst.rend()};
}

void MatrixSyncer::deliver(const MatrixSyncResponse& answer, const std::string& since) {
  for (const auto& room : answer.join) {
    if (!shouldProcess(room.roomId)) continue;
    // A limited timeline left events out since the last sync: they are read first, in order.
    std::vector<MatrixRoomEvent> events;
    // Without both ends of the range there is nothing to ask for, and only the timeline is
    // delivered.
    if (room.limited && !room.prevBatch.empty() && !since.empty()) {
      events = missedEvents(room, since);
    }
    events.insert(events.end(), room.timeline.begin(), room.timeline.end());
    for (const auto& event : events) {
      // Skipping the account's own messages relies on `mxid_`, which `Run` fills in before
      // anything is delivered.
      if (event.type != "m.room.message" || event.sender == mxid_) continue;
      if (!senderAllowed(event.sender)) {
        logf_("matrix sync: dropping message from unlisted sender " + event.sender);
        continue;
      }
      const std::string text = messageText(event.content);
      // An exception from the callback is not caught here or in `Run`, so it ends the loop.
      if (!text.empty()) onMessage_(room.roomId, event.sender, text);
    }
  }
}

void MatrixSyncer::Run(const CancellationToken& stop) {
  if (mxid_.empty()) {
    try {
      mxid_ = client_.whoami();
    } catch (const std::exception& e) {
      throw wrap("whoami", e);
    }
  }
  logf_("matrix sync: running as " + mxid_);
  MatrixSyncResponse initial;
  try {
    // Messages in this first answer are not delivered, so a restart does not replay old ones.
    initial = client_.sync("");
  } catch (const UndecodableSyncBatch& e) {
    // Without a next batch there is no position to start from. With one, the loop can begin,
    // though the rooms and invites of the skipped answer stay unknown.
    if (e.nextBatch.empty()) throw wrap("initial sync", e);
    logf_(fmt::format("matrix sync: skipping initial batch: {}", e.what()));
    initial.nextBatch = e.nextBatch;
  } catch (const std::exception& e) {
    throw wrap("initial sync", e);
  }
  std::string since = initial.nextBatch;
  // With `watchAll_` set the room set is not consulted, so it need not be filled here.
  if (!watchAll_) {
    for (const auto& room : initial.join) AddRoom(room.roomId);
  }
  acceptInvites(initial, "accepting pending invite to");
  logf_("matrix sync: initial sync complete, entering loop");

  while (!stop.cancelled()) {
    MatrixSyncResponse answer;
    try {
      answer = client_.sync(since);
    } catch (const UndecodableSyncBatch& e) {
      if (stop.cancelled()) return;
      // Asking for the same batch again would get the same answer: move past it when it names
      // where to go on.
      if (!e.nextBatch.empty() && e.nextBatch != since) {
        logf_(fmt::format("matrix sync: skipping batch: {}", e.what()));
        since = e.nextBatch;
        continue;
      }
      logf_(fmt::format("matrix sync: sync error: {} — retrying in 5s", e.what()));
      // The wait returns true on a stop, so shutting down does not sit out the delay.
      if (stop.waitFor(kMatrixRetryDelay)) return;
      continue;
    } catch (const std::exception& e) {
      if (stop.cancelled()) return;  // the owner cut the long-poll short: nothing went wrong
      logf_(fmt::format("matrix sync: sync error: {} — retrying in 5s", e.what()));
      if (stop.waitFor(kMatrixRetryDelay)) return;
      continue;
    }
    // A long-poll that ends after the stop delivers nothing: the owner is shutting down.
    if (stop.cancelled()) return;
    // The old position is kept as the lower bound for reading gaps, while `since` already points
    // past this batch.
    const std::string previous = std::exchange(since, answer.nextBatch);
    // Invites go first so that a room joined just now passes `shouldProcess` if this same answer
    // holds messages from it.
    acceptInvites(answer, "accepting invite to");
    deliver(answer, previous);
  }
}

}  // namespace vorna
