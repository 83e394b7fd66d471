#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

// The messaging side of the homeserver's Client-Server API (v3), as the chat commands use it.
namespace vorna::matrix {

// Total time-out of one request of the chat commands; room-name lookups have their own.
inline constexpr std::chrono::seconds kMatrixCommandTimeout{15};
inline constexpr std::chrono::seconds kRoomNameTimeout{10};

// One event of a room's timeline, as /messages returns it.
struct TimelineEvent {
  std::string sender{};
  std::string type{};
  int64_t originServerTs = 0;          // milliseconds since the Unix epoch
  std::optional<std::string> content;  // the raw JSON of "content"; nothing when absent
};

// Every request carries "Authorization: Bearer <token>"; a room in a path is escaped as one
// path segment ("!" -> %21, "#" -> %23, ":" stays). A status of 300 or more throws "Matrix
// returned HTTP %d: %s" (reply text trimmed), an undecodable success answer "parsing
// response: <reason>"; transport failures come back unchanged. No error text holds the token.
class HomeserverClient {
 public:
  // `baseUrl` loses its trailing "/" characters. `http` must outlive the client; its time-out
  // bounds every request.
  HomeserverClient(net::HttpDoer& http, std::string_view baseUrl, std::string token);

  // PUT rooms/<room>/send/m.room.message/<txnId> with {"body": text, "msgtype": "m.text"};
  // returns the new event's ID.
  std::string sendMessage(std::string_view room, std::string_view text, std::string_view txnId);

  // GET rooms/<room>/messages?dir=b&limit=<limit>: the room's latest events, newest first.
  std::vector<TimelineEvent> messages(std::string_view room, int limit);

  // GET joined_rooms: the IDs of the rooms the user has joined, in the server's order.
  std::vector<std::string> joinedRooms();

  // GET rooms/<room>/state/m.room.name/ (empty state key): the room's "name".
  std::string roomName(std::string_view room);

  const std::string& baseUrl() const { return baseUrl_; }

 private:
  // One request to baseUrl + "/_matrix/client/v3/" + path; the body of a status below 300.
  std::string call(std::string method, std::string_view path,
                   std::optional<std::string> body = std::nullopt);

  net::HttpDoer& http_;
  std::string baseUrl_;
  std::string token_;
};

}  // namespace vorna::matrix
