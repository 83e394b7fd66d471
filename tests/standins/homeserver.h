#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "standins/standin.h"

namespace vorna::net {
class HttpServer;
}

namespace vorna::standins {

// A stand-in Matrix homeserver speaking the part of the Client-Server API (v3) the program
// uses: whoami, sync (next_batch/since, a long-poll that returns early when something
// happens for the user; each room's timeline holds at most the latest 10 events, and is then
// "limited" with a prev_batch to page back from), joining by room ID or alias, resolving an
// alias through the room directory, sending, reading (backwards, between tokens) and listing
// rooms, room names. The room paths take room IDs only ("!..."), as a real server's do.
// Users, rooms, invitations and messages are set up directly by the test.
class Homeserver {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string authorization;
    std::string body;
  };

  Homeserver();  // listens on 127.0.0.1, any free port
  ~Homeserver();
  Homeserver(const Homeserver&) = delete;
  Homeserver& operator=(const Homeserver&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"

  void addUser(const std::string& token, const std::string& mxid);
  // `alias` ("#name:server") and `name` (the m.room.name state) are optional.
  void createRoom(const std::string& roomId, const std::string& name = "",
                  const std::string& alias = "");
  // Makes the user a member at once (no invitation).
  void join(const std::string& roomId, const std::string& mxid);
  void invite(const std::string& roomId, const std::string& mxid);
  // Appends an m.room.message event; returns its event ID.
  std::string postMessage(const std::string& roomId, const std::string& sender,
                          const std::string& body, const std::string& msgtype = "m.text");
  // Appends m.room.message events of these bodies (m.text) at once: a sync sees all or none.
  void postMessages(const std::string& roomId, const std::string& sender,
                    const std::vector<std::string>& bodies);
  // Appends any event; `contentJson` is the raw content object.
  std::string postEvent(const std::string& roomId, const std::string& sender,
                        const std::string& type, const std::string& contentJson);

  // The most events of a room one sync answer carries (default 10).
  void setTimelineLimit(size_t events);
  // The origin_server_ts (milliseconds since the Unix epoch) of events appended from now on;
  // the real time when not set.
  void setClock(std::function<int64_t()> millis);
  // Answers every request for exactly this method and path (as sent, without the query) with
  // this status and body, after recording it and before anything else.
  void answerWith(const std::string& method, const std::string& path, int status,
                  const std::string& body);

  bool isMember(const std::string& roomId, const std::string& mxid) const;
  // Every request received so far, in order.
  std::vector<Request> requests() const;

  // One send request (PUT rooms/<room>/send/<type>/<txn>), repeated transactions included.
  struct Sent {
    std::string roomId;  // as the path named it (ID or alias), decoded
    std::string type;
    std::string txnId;
    std::string body;
  };
  std::vector<Sent> sent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

// `vorna-standins homeserver [--user TOKEN=MXID]... [--room ROOM[=NAME]]...
// [--member ROOM=MXID]... [--invite ROOM=MXID]...`
int homeserverMain(const std::vector<std::string>& args);

}  // namespace vorna::standins
