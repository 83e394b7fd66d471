#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/rfc3339.h"
#include "dispatcher/decision_log.h"
#include "dispatcher/model.h"

// What the operator sees of a running dispatcher: its slots, its queue and its latest routing
// decisions, as the status page's JSON (/status.json) and as the terminal table of
// `vorna dispatcher status`. Tokens never appear in it.
namespace vorna::dispatcher {

struct SlotStatus {
  std::string name;
  std::string status;  // "free" or "busy"
  std::string url;     // the slot's listener
  std::string thoughtsUrl;
  std::string repo;  // of the assigned work; empty when none
  int64_t issue = 0;
  std::string issueUrl;
  std::optional<Timestamp> busySince;
  int64_t busySeconds = 0;
  int64_t openedPr = 0;
  std::string prUrl;
  std::string listener;  // "answers", "no answer" or "not asked"
  // Why its last identity check or delivery failed; empty once one succeeded again.
  std::string lastFailure;
  // With a task deadline, a busy slot's time left before it is stopped (0 when it ran out);
  // "remaining_seconds", left out without one.
  std::optional<int64_t> remainingSeconds = std::nullopt;

  bool operator==(const SlotStatus&) const = default;
};

struct QueueEntryStatus {
  std::string repo;
  int64_t issue = 0;
  std::string issueUrl;
  std::string intent;
  std::string source;  // "forge" or "chat"
  std::string room;    // chat requests: the room
  std::optional<Timestamp> waitingSince;
  int64_t waitingSeconds = 0;

  bool operator==(const QueueEntryStatus&) const = default;
};

// With a shared store: one dispatcher process among several, as the store lists them.
struct ReplicaStatus {
  std::string holder;  // the process's id in the store (host, pid, a random part)
  std::string url;     // where the others reach it
  bool leading = false;
  int64_t seenSecondsAgo = 0;  // its last heartbeat

  bool operator==(const ReplicaStatus&) const = default;
};

struct LeadershipStatus {
  std::string role;          // of the process that answers: "leader" or "follower"
  std::string holder;        // the process that answers
  std::string leaderHolder;  // empty: no leader known
  std::string leaderUrl;
  int64_t epoch = 0;  // the leader's
  std::vector<ReplicaStatus> replicas;

  bool operator==(const LeadershipStatus&) const = default;
};

// Reconciliation with the forge; intervalSeconds 0 when there is none.
struct ReconcileStatus {
  int64_t intervalSeconds = 0;
  int64_t recovered = 0;             // requests it routed that no relay delivery brought
  std::optional<Timestamp> lastRun;  // the end of the last run that went well
  std::string lastError;             // why the last run failed; empty when it did not

  bool operator==(const ReconcileStatus&) const = default;
};

struct StatusView {
  std::string repo;
  Timestamp generatedAt;
  int64_t queueLimit = 0;
  // Routing paused by the operator: new requests wait, nothing is handed out.
  bool paused = false;
  std::string pauseReason;
  std::optional<Timestamp> pausedSince;
  std::vector<SlotStatus> slots;
  std::vector<QueueEntryStatus> queue;
  std::vector<DecisionRecord> decisions;  // newest first
  // Only with a shared store (JSON member "leadership"; left out otherwise).
  std::optional<LeadershipStatus> leadership;
  ReconcileStatus reconcile;  // in the JSON (as "reconcile") only when there is reconciliation

  bool operator==(const StatusView&) const = default;
};

// What a status view is made from: a slot table and a queue (the dispatcher's own, or what a
// shared store holds), and what the process knows beyond them.
struct TableStatusInput {
  const std::string& repo;
  const std::map<std::string, SlotState>& slots;
  const std::vector<QueuedWork>& queue;
  std::size_t queueLimit = 0;
  const std::string& forgeWebUrl;  // "https://host": links to issues and PRs; may be empty
  Timestamp now;
  const std::map<std::string, bool>* answers = nullptr;  // by listener URL; null: not asked
  const DecisionLog* decisions = nullptr;                // null: none known here
  bool paused = false;                                   // routing paused by the operator
  std::string pauseReason;
  Timestamp pausedAt;
  std::chrono::seconds taskDeadline{0};  // busy slots show the time left under it; 0: none
};
StatusView tableStatusView(const TableStatusInput& in);

// "<forge>/<repo>/issues/<n>" and "<forge>/<repo>/pulls/<n>"; "" without a forge URL or repo.
std::string issueLink(std::string_view forgeWebUrl, std::string_view repo, int64_t issue);
std::string pullLink(std::string_view forgeWebUrl, std::string_view repo, int64_t number);

// The JSON of /status.json (one object, records in field order).
std::string encodeStatusView(const StatusView& view);
// Reads it back; throws vorna::Error "parsing status: <cause>" when it is not that JSON.
StatusView decodeStatusView(std::string_view body);

// Left-aligned columns sized to their widest cell (in characters), two blanks apart; the first
// row is the header. The cells must be terminal-safe already.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows);

// The terminal form: slots, then the queue, then the newest `decisionCount` decisions.
// Control characters from the network are shown as "?" so a title cannot drive the terminal.
void renderStatusTable(const StatusView& view, std::ostream& out, std::size_t decisionCount = 10);

}  // namespace vorna::dispatcher
