#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {

namespace net {
struct HttpDoer;
}

// The members of the homeserver's answers the loop reads.
struct MatrixRoomEvent {
  std::string type;
  std::string sender;
  std::string content;  // raw JSON; empty when absent
};

struct MatrixJoinedRoom {
  std::string roomId;
  std::vector<MatrixRoomEvent> timeline;
};

struct MatrixSyncResponse {
  std::string nextBatch;
  std::vector<MatrixJoinedRoom> join;
  std::vector<std::string> invite;  // room IDs
};

// Decodes a sync answer; throws vorna::Error "parsing sync response: <reason>".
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

 private:
  std::shared_ptr<net::HttpDoer> sharedHttp_;  // may be empty
  net::HttpDoer* http_;
  std::string homeserver_;
  std::string token_;
};

}  // namespace vorna
