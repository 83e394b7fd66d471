#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "matrix/matrix_client.h"

namespace vorna {

// The sync loop shared by the listener and the dispatcher: accepts invitations and hands
// each new plain-text message in the watched rooms to a callback, skipping its own messages,
// edits of earlier messages and, with an allow-list, everybody not on it. Messages a limited
// timeline leaves out between two syncs are read from the room and delivered first. History
// from before the start is never delivered.
class MatrixSyncer {
 public:
  using MessageCallback = std::function<void(const std::string& roomId, const std::string& sender,
                                             const std::string& text)>;
  // Receives one formatted message without a newline ("matrix sync: ...").
  using LogFunction = std::function<void(const std::string& message)>;

  MatrixSyncer(MatrixSyncClient client, std::string mxid, bool watchAll, MessageCallback onMessage);

  // Safe from any thread while the loop runs; an empty ID is ignored.
  void AddRoom(std::string_view roomId);
  // Before Run; an empty list removes the filter.
  void SetAllowedSenders(const std::vector<std::string>& senders);
  // Before Run; the default discards everything.
  void setLogf(LogFunction logf);

  // Runs until `stop` is cancelled, then returns. Throws vorna::Error only when the loop
  // cannot start ("whoami: ...", "initial sync: ..."). Cancelling during a long-poll takes
  // effect when that request ends (at once when the client is cancelled by the same token);
  // what it brings is not delivered.
  void Run(const CancellationToken& stop);

  bool senderAllowed(const std::string& sender) const;
  bool shouldProcess(const std::string& roomId) const;

 private:
  void acceptInvites(const MatrixSyncResponse& answer, const char* what);
  // `since` is the token the answer continues from.
  void deliver(const MatrixSyncResponse& answer, const std::string& since);
  // The events a limited timeline left out between `since` and the timeline, oldest first.
  std::vector<MatrixRoomEvent> missedEvents(const MatrixJoinedRoom& room,
                                            const std::string& since) const;

  MatrixSyncClient client_;
  std::string mxid_;
  bool watchAll_;
  MessageCallback onMessage_;
  LogFunction logf_;
  std::set<std::string> allowedSenders_;
  mutable std::shared_mutex mu_;  // guards rooms_
  std::set<std::string> rooms_;
};

// Shared, so that a loop still finishing its last long-poll can outlive its owner's wait.
std::shared_ptr<MatrixSyncer> newMatrixSyncer(MatrixSyncClient client, std::string mxid,
                                              bool watchAll,
                                              MatrixSyncer::MessageCallback onMessage);

inline constexpr std::chrono::seconds kMatrixSyncTimeout{30};
inline constexpr std::chrono::seconds kMatrixRetryDelay{5};

}  // namespace vorna
