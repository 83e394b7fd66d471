#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna {

namespace net {
struct HttpDoer;
struct HttpRequest;
}  // namespace net

// The members of the homeserver's answers the loop reads.
struct MatrixRoomEvent {
  std::string type;
  std::string sender;
  std::string content;  // raw JSON; empty when absent
};

struct MatrixJoinedRoom {
  std::string roomId;
  std::vector<MatrixRoomEvent> timeline;
  // The server left out events before the timeline; prevBatch pages back to them.
  bool limited = false;
  std::string prevBatch;
};

// A page of a room's events read backwards, newest first; `end` continues the reading
// ("" when there is nothing further).
struct MatrixEventsPage {
  std::vector<MatrixRoomEvent> events;
  std::string end;
};

struct MatrixSyncResponse {
  std::string nextBatch;
  std::vector<MatrixJoinedRoom> join;
  std::vector<std::string> invite;  // room IDs
};

// One event of a room's timeline, as /messages returns it.
struct TimelineEvent {
  std::string sender{};
  std::string type{};
  int64_t originServerTs = 0;          // milliseconds since the Unix epoch
  std::optional<std::string> content;  // the raw JSON of "content"; nothing when absent
};

// Total time-out of one request of the chat commands; room-name lookups have their own.
inline constexpr std::chrono::seconds kMatrixCommandTimeout{15};
inline constexpr std::chrono::seconds kRoomNameTimeout{10};

// A sync answer that could not be decoded, with the "next_batch" it names (empty when it names
// none), so the loop can move past it instead of asking for it again.
class UndecodableSyncBatch : public Error {
 public:
  UndecodableSyncBatch(const std::string& message, std::string nextBatch)
      : Error(message), nextBatch(std::move(nextBatch)) {}
  std::string nextBatch;
};

// Decodes a sync answer; throws UndecodableSyncBatch "parsing sync response: <reason>".
MatrixSyncResponse decodeSyncResponse(std::string_view body);

// The program's client of the chat homeserver's Client-Server API (v3), under one access token
// (sent as a bearer token). Every call is one request, bounded by the HTTP client's time-out and
// never cancelled by a stop signal. Operations of other commands join the sync loop's here.
class MatrixSyncClient {
 public:
  using Query = std::map<std::string, std::string>;

  // Through the caller's client, which must outlive every copy. `homeserver` without a
  // trailing "/".
  MatrixSyncClient(net::HttpDoer& http, std::string homeserver, std::string token);
  // Sharing the client, for a loop that may outlive its owner's wait by its last long-poll.
  MatrixSyncClient(std::string homeserver, std::string token, std::shared_ptr<net::HttpDoer> http);

  // One request with the bearer token; the body of a status below 300. Otherwise throws
  // "Matrix <method> <path>: HTTP <status>: <trimmed body>"; transport failures unchanged.
  std::string call(std::string_view method, std::string_view path, const Query& query = {},
                   const std::optional<std::string>& body = std::nullopt) const;

  // GET /sync with a server-side long-poll of 8 seconds, continuing from `since` when given.
  MatrixSyncResponse sync(std::string_view since) const;
  void joinRoom(std::string_view roomIdOrAlias) const;
  std::string whoami() const;

  // The chat commands' operations. A room in a path is escaped as one path segment ("!" ->
  // %21, "#" -> %23, ":" stays). A status of 300 or more throws "Matrix returned HTTP %d: %s"
  // (reply text trimmed), an undecodable success answer "parsing response: <reason>";
  // transport failures come back unchanged. No error text holds the token.

  // PUT rooms/<room>/send/m.room.message/<txnId> with {"body": text, "msgtype": "m.text"};
  // returns the new event's ID.
  std::string sendMessage(std::string_view room, std::string_view text,
                          std::string_view txnId) const;
  // GET rooms/<room>/messages?dir=b&limit=<limit>: the room's latest events, newest first.
  std::vector<TimelineEvent> messages(std::string_view room, int limit) const;
  // GET directory/room/<alias>: the ID of the room an alias ("#name:server") names. Throws
  // "room alias %s names no room ID" for an answer without one.
  std::string resolveRoomAlias(std::string_view alias) const;
  // The room ID for a room ID or alias: an alias is resolved, anything else passes as it is.
  std::string roomIdOf(std::string_view room) const;

  // The sync loop's reading of a gap: GET rooms/<roomId>/messages backwards from `from` to
  // `to` (both pagination or sync tokens), at most `limit` events. Errors as call() words them.
  MatrixEventsPage eventsBetween(std::string_view roomId, std::string_view from,
                                 std::string_view to, int limit) const;
  // GET joined_rooms: the IDs of the rooms the user has joined, in the server's order.
  std::vector<std::string> joinedRooms() const;
  // GET rooms/<room>/state/m.room.name/ (empty state key): the room's "name".
  std::string roomName(std::string_view room) const;

 private:
  net::HttpRequest request(std::string_view method, std::string_view path, const Query& query,
                           const std::optional<std::string>& body) const;
  // One request of the chat commands: the body of a status below 300, else "Matrix returned
  // HTTP %d: %s".
  std::string commandCall(std::string_view method, std::string_view path,
                          const std::optional<std::string>& body = std::nullopt) const;

  std::shared_ptr<net::HttpDoer> sharedHttp_;  // may be empty
  net::HttpDoer* http_;
  std::string homeserver_;
  std::string token_;
};

}  // namespace vorna
