/*
 * Serves part of the Matrix client API over local HTTP from one in-memory State guarded by a
 * single mutex. State::serve records each request, then tries the fixed answers, checks the bearer
 * token and picks the operation by method and path. Events and invitations draw their positions
 * from one rising counter, and the tokens clients pass to sync and messages are such positions
 * written as "s12". The test's own methods change the same State, and a new event or invitation
 * wakes the sync requests waiting on the condition variable, whoever caused it.
 */
#include "standins/homeserver.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"
#include "net/http_wire.h"
#include "standins/contract_log.h"

namespace vorna::standins {
namespace {

using net::ServerRequest;
using net::ServerResponse;

constexpr std::string_view kApiPrefix = "/_matrix/client/v3/";
// A longer timeout asked for by a client is cut to this one minute.
constexpr std::chrono::milliseconds kMaxLongPoll{60000};
// Events of a room one sync answer carries at most, as a server without a filter does.
constexpr size_t kDefaultTimelineLimit = 10;

ServerResponse jsonAnswer(int status, const JsonMap& value) {
  ServerResponse response;
  response.status = status;
  response.headers.push_back({"Content-Type", "application/json"});
  response.body = toJson(value);
  return response;
}

ServerResponse matrixError(int status, const char* code, const char* message) {
  return jsonAnswer(status, {{"errcode", code}, {"error", message}});
}

// The decoded segments of the path after the API prefix ("" segments kept, so a final "/"
// shows as an empty last segment).
std::vector<std::string> apiSegments(std::string_view target) {
  // Without a "?" find gives npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  // The empty result matches no operation, so a path outside the API ends in the 404 at the end of
  // serve.
  if (!path.starts_with(kApiPrefix)) return {};
  path.remove_prefix(kApiPrefix.size());
  std::vector<std::string> segments;
  while (true) {
    // Splits first and decodes afterwards, so an encoded slash inside a room ID or alias stays
    // part of its segment. The path "rooms/!a/state/m.room.name/" gives five segments, the last
    // one empty.
    const size_t slash = path.find('/');
    segments.push_back(net::wire::percentDecode(path.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// "s12" gives 12. An empty token, one without the "s", one without a number and one out of range
// give 0, which lies before the first event, so such a client reads from the start.
int64_t positionOf(const std::string& token) {
  if (token.size() < 2 || token[0] != 's') return 0;
  try {
    return std::stoll(token.substr(1));
  } catch (const std::exception&) {
    return 0;
  }
}

// The inverse of positionOf: 12 becomes "s12".
std::string batchToken(int64_t position) { return "s" + std::to_string(position); }

}  // namespace

// All data of the server. The mutex is not recursive, so the functions marked as needing the lock
// must not take it again; serve takes it once for the whole request.
struct Homeserver::State {
  struct Event {
    int64_t position;
    JsonMap json;
  };
  // Events are only ever appended, with rising positions. hasNews relies on this when it looks at
  // the last event alone, and messages when it stops at the first one that is old enough.
  struct Room {
    std::string name;
    std::string alias;
    std::set<std::string> members;
    std::vector<Event> events;
  };
  // Takes a position like an event does, so that a sync from a later token does not report the
  // same invitation again.
  struct Invite {
    std::string roomId;
    int64_t position;
  };

  mutable std::mutex mu;
  // Notified after each new event, after each invitation and at shutdown; a new source of news
  // must notify it too, or waiting syncs notice it only at their deadline.
  std::condition_variable changed;
  bool stopping = false;
  // The last position given out, shared by all rooms and invitations; 0 before the first, so real
  // positions start at 1.
  int64_t position = 0;
  // Counted apart from position because invitations use up positions but get no event ID.
  int64_t nextEventId = 1;
  std::map<std::string, std::string> users;  // token -> mxid
  std::map<std::string, Room> rooms;
  std::map<std::string, std::vector<Invite>> invites;  // mxid -> pending invitations
  // Holds the event ID made for each transaction, so a repeated send can answer with it.
  std::map<std::pair<std::string, std::string>, std::string> transactions;  // (mxid, txn)
  std::vector<Request> requests;
  std::vector<Sent> sent;
  std::function<int64_t()> clock;  // empty: the real time
  struct Answer {
    int status;
    std::string body;
  };
  // The path is the raw one from the request, still percent-encoded and without its query.
  std::map<std::pair<std::string, std::string>, Answer> answers;  // (method, path)
  size_t timelineLimit = kDefaultTimelineLimit;

  // The room with that ID or alias; nullptr when there is none. Lock held.
  Room* findRoom(const std::string& idOrAlias, std::string* roomId = nullptr) {
    // An ID wins over an alias, which needs a search through all rooms. roomId receives the real
    // ID even when an alias was given, and stays untouched when nothing matches.
    auto it = rooms.find(idOrAlias);
    if (it == rooms.end()) {
      it = std::find_if(rooms.begin(), rooms.end(),
                        [&](const auto& entry) { return entry.second.alias == idOrAlias; });
    }
    if (it == rooms.end()) return nullptr;
    if (roomId != nullptr) *roomId = it->first;
    return &it->second;
  }

  // Lock held.
  std::string append(const std::string& roomId, Room& room, const std::string& sender,
                     const std::string& type, JsonMap content) {
    std::string eventId = "$" + std::to_string(nextEventId++);
    // The timestamp may come from the test's clock, but order and paging depend on position alone,
    // so a clock that stands still or runs backwards does no harm to them.
    const int64_t now = clock ? clock()
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    room.events.push_back({++position,
                           {{"content", std::move(content)},
                            {"event_id", eventId},
                            {"origin_server_ts", now},
                            {"room_id", roomId},
                            {"sender", sender},
                            {"type", type}}});
    // Wakes every waiting sync, as one condition variable serves all users; each checks hasNews
    // for its own user and goes back to waiting if the event is not for it.
    changed.notify_all();
    return eventId;
  }

  // Lock held.
  void addMember(const std::string& roomId, Room& room, const std::string& mxid) {
    // Joining again leaves the member set as it is but still appends another join event. The
    // pending invitations to the room are dropped, so the next sync shows it under "join" only.
    room.members.insert(mxid);
    auto& pending = invites[mxid];
    std::erase_if(pending, [&](const Invite& invite) { return invite.roomId == roomId; });
    append(roomId, room, mxid, "m.room.member", {{"membership", "join"}});
  }

  // Whether a sync of `mxid` from `since` has anything to report. Lock held.
  bool hasNews(const std::string& mxid, int64_t since) const {
    // Must agree with syncAnswer about what counts as news, or a long poll would end with an empty
    // answer or sleep through an event. Positions rise within a room, so the last one is enough:
    // from 7, a room ending at 9 has news and one ending at 7 has none.
    for (const auto& [id, room] : rooms) {
      if (room.members.contains(mxid) && !room.events.empty() &&
          room.events.back().position > since) {
        return true;
      }
    }
    auto it = invites.find(mxid);
    if (it == invites.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Invite& invite) { return invite.position > since; });
  }

  // Lock held.
  JsonMap syncAnswer(const std::string& mxid, int64_t since) const {
    JsonMap join = JsonMap::object();
    for (const auto& [id, room] : rooms) {
      if (!room.members.contains(mxid)) continue;
      // Filtered by position only, so a new member also gets events from before the join if they
      // are later than `since`.
      std::vector<const Event*> news;
      for (const auto& event : room.events) {
        if (event.position > since) news.push_back(&event);
      }
      // A first sync lists every joined room, even one without events; a later one leaves out
      // rooms where nothing happened.
      if (since > 0 && news.empty()) continue;
      // Beyond the limit only the latest events come; prev_batch pages back from them.
      const bool limited = news.size() > timelineLimit;
      // Drops the oldest surplus from the front: of 12 new events with a limit of 10, the first
      // two go.
      if (limited) news.erase(news.begin(), news.end() - static_cast<ptrdiff_t>(timelineLimit));
      JsonMap events = JsonMap::array();
      for (const Event* event : news) events.push_back(event->json);
      // One below the oldest event sent, because messages includes its `from` position. With new
      // events 5 to 16 and a limit of 10, events 7 to 16 are sent and prev_batch is "s6", so
      // paging back starts with event 6 without a gap or a repeat.
      const int64_t before = news.empty() ? since : news.front()->position - 1;
      join[id] = {{"timeline",
                   {{"events", std::move(events)},
                    {"limited", limited},
                    {"prev_batch", batchToken(before)}}}};
    }
    JsonMap invite = JsonMap::object();
    auto it = invites.find(mxid);
    if (it != invites.end()) {
      for (const auto& pending : it->second) {
        if (pending.position > since) {
          invite[pending.roomId] = {{"invite_state", {{"events", JsonMap::array()}}}};
        }
      }
    }
    // The position of the whole server, not of this user's last event. It is read under the same
    // lock as the events, so whatever comes later has a higher position and is news to the next
    // sync.
    return {{"next_batch", batchToken(position)},
            {"rooms", {{"invite", std::move(invite)}, {"join", std::move(join)}}}};
  }

  ServerResponse serve(const ServerRequest& request) {
    std::unique_lock lock(mu);
    // Recorded before any check, so tests also see refused requests, and a long poll shows up
    // while it is still waiting.
    requests.push_back(
        {request.method, request.target, request.header("Authorization"), request.body});
    // Looked up before the token check and the operations, so a test can replace any answer, even
    // for a client without a valid token.
    auto fixed = answers.find({request.method, request.target.substr(0, request.target.find('?'))});
    if (fixed != answers.end()) {
      ServerResponse response;
      response.status = fixed->second.status;
      response.headers.push_back({"Content-Type", "application/json"});
      response.body = fixed->second.body;
      return response;
    }
    const std::string auth = request.header("Authorization");
    if (!auth.starts_with("Bearer ")) {
      return matrixError(401, "M_MISSING_TOKEN", "Missing access token");
    }
    auto user = users.find(auth.substr(7));
    if (user == users.end()) {
      return matrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
    }
    // A copy, because sync gives up the lock while it waits and addUser may then change the entry.
    const std::string mxid = user->second;
    const std::vector<std::string> seg = apiSegments(request.target);
    const std::string& method = request.method;

    // The comparison covers the whole list, so a path with a final slash does not match: it has an
    // extra empty segment.
    if (method == "GET" && seg == std::vector<std::string>{"account", "whoami"}) {
      return jsonAnswer(200, {{"user_id", mxid}});
    }
    if (method == "GET" && seg == std::vector<std::string>{"sync"}) {
      return sync(lock, mxid, request);
    }
    if (method == "GET" && seg == std::vector<std::string>{"joined_rooms"}) {
      JsonMap joined = JsonMap::array();
      for (const auto& [id, room] : rooms) {
        if (room.members.contains(mxid)) joined.push_back(id);
      }
      return jsonAnswer(200, {{"joined_rooms", std::move(joined)}});
    }
    // Accepts an ID or an alias and asks for no invitation; the answer carries the real ID.
    if (method == "POST" && seg.size() == 2 && seg[0] == "join") {
      std::string roomId;
      Room* room = findRoom(seg[1], &roomId);
      if (room == nullptr) return matrixError(404, "M_NOT_FOUND", "Unknown room");
      addMember(roomId, *room, mxid);
      return jsonAnswer(200, {{"room_id", roomId}});
    }
    if (method == "GET" && seg.size() == 3 && seg[0] == "directory" && seg[1] == "room") {
      if (!seg[2].starts_with('#')) return matrixError(400, "M_INVALID_PARAM", "Invalid alias");
      std::string roomId;
      // The second condition refuses a match by room ID, as only an alias may be resolved here.
      if (findRoom(seg[2], &roomId) == nullptr || roomId == seg[2]) {
        return matrixError(404, "M_NOT_FOUND", "Room alias not found");
      }
      return jsonAnswer(200, {{"room_id", roomId}, {"servers", {"example.org"}}});
    }
    if (seg.size() >= 3 && seg[0] == "rooms") {
      // The room paths take room IDs only; an alias is resolved through the directory.
      if (!seg[1].starts_with('!')) {
        return matrixError(400, "M_INVALID_PARAM", "Expected a room ID");
      }
      std::string roomId;
      Room* room = findRoom(seg[1], &roomId);
      if (room == nullptr) return matrixError(404, "M_NOT_FOUND", "Unknown room");
      // Checked for all room operations at once, after the room was found: an unknown room answers
      // 404, a known one the user has not joined 403.
      if (!room->members.contains(mxid)) {
        return matrixError(403, "M_FORBIDDEN", "User not in room");
      }
      if (method == "PUT" && seg.size() == 5 && seg[2] == "send") {
        // Recorded before the body and the transaction are checked, so a repeated send appears
        // twice in sent() though it makes only one event.
        sent.push_back({seg[1], seg[3], seg[4], request.body});
        return send(roomId, *room, mxid, seg[3], seg[4], request.body);
      }
      if (method == "GET" && seg.size() == 3 && seg[2] == "messages") {
        return messages(*room, request);
      }
      // The name has an empty state key, which shows as the empty fifth segment after the final
      // slash.
      if (method == "GET" && seg.size() == 5 && seg[2] == "state" && seg[3] == "m.room.name" &&
          seg[4].empty()) {
        if (room->name.empty()) return matrixError(404, "M_NOT_FOUND", "Event not found.");
        return jsonAnswer(200, {{"name", room->name}});
      }
    }
    return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
  }

  // Takes the caller's lock by reference because the wait has to release it; if it stayed locked,
  // no other request could bring the news being waited for.
  ServerResponse sync(std::unique_lock<std::mutex>& lock, const std::string& mxid,
                      const ServerRequest& request) {
    const std::string since = request.queryParam("since");
    const int64_t from = positionOf(since);
    // Without `since` the client wants the present state, which is answered at once whatever its
    // timeout.
    if (!since.empty()) {
      std::chrono::milliseconds wait{0};
      try {
        // A missing or unreadable timeout throws in stoll and leaves the wait at zero, which makes
        // the request a plain poll.
        wait = std::min(std::chrono::milliseconds(std::stoll(request.queryParam("timeout"))),
                        kMaxLongPoll);
      } catch (const std::exception&) {
      }
      // Uses the steady clock, so neither a change of the system time nor the test's clock moves
      // the deadline.
      const auto deadline = std::chrono::steady_clock::now() + wait;
      // The condition is tested before sleeping, so news already there returns at once. When the
      // time runs out or the server stops, the answer is still a 200, then possibly without rooms.
      changed.wait_until(lock, deadline, [&] { return stopping || hasNews(mxid, from); });
    }
    return jsonAnswer(200, syncAnswer(mxid, since.empty() ? 0 : from));
  }

  ServerResponse send(const std::string& roomId, Room& room, const std::string& mxid,
                      const std::string& type, const std::string& txn, const std::string& body) {
    // The last argument turns exceptions off: bad JSON gives a discarded value, which is not an
    // object and so answers 400 like an array would.
    const JsonMap content = JsonMap::parse(body, nullptr, false);
    if (!content.is_object()) return matrixError(400, "M_NOT_JSON", "Content not JSON.");
    auto key = std::make_pair(mxid, txn);
    // A client that repeats a send after a lost answer gets the first event ID back, and the room
    // does not get the message twice.
    auto done = transactions.find(key);
    if (done != transactions.end()) return jsonAnswer(200, {{"event_id", done->second}});
    const std::string eventId = append(roomId, room, mxid, type, content);
    // Stored only once the event exists, so a send refused for its body can be repeated with the
    // same transaction ID.
    transactions[key] = eventId;
    return jsonAnswer(200, {{"event_id", eventId}});
  }

  // Only backwards (dir=b), newest first: from `from` (a token; default the end) down to, not
  // including, `to`. `end` continues the reading and is left out when nothing is left.
  ServerResponse messages(const Room& room, const ServerRequest& request) const {
    if (request.queryParam("dir") != "b") {
      return matrixError(400, "M_INVALID_PARAM", "the stand-in pages only with dir=b");
    }
    size_t limit = 10;
    try {
      if (!request.queryParam("limit").empty()) limit = std::stoul(request.queryParam("limit"));
    } catch (const std::exception&) {
      return matrixError(400, "M_INVALID_PARAM", "limit is not a number");
    }
    const std::string fromToken = request.queryParam("from");
    // Without `from` reading starts at the newest event; without `to` the bound is 0, below every
    // position, so it can reach the room's first event.
    const int64_t from = fromToken.empty() ? position : positionOf(fromToken);
    const int64_t to = request.queryParam("to").empty() ? 0 : positionOf(request.queryParam("to"));
    JsonMap chunk = JsonMap::array();
    int64_t last = from;
    bool more = false;
    for (auto it = room.events.rbegin(); it != room.events.rend(); ++it) {
      if (it->position > from) continue;
      if (it->position <= to) break;
      // Set only when a further event in the range is really there, so a chunk that just fits gets
      // no `end`. With events 1 to 5 and limit=2 the chunk holds 5 and 4, and event 3 sets it.
      if (chunk.size() == limit) {
        more = true;
        break;
      }
      chunk.push_back(it->json);
      last = it->position;
    }
    JsonMap answer = {{"chunk", std::move(chunk)}, {"start", batchToken(from)}};
    // One below the last event sent, as `from` is inclusive: after 5 and 4 it is "s3", and the
    // next page starts with event 3.
    if (more) answer["end"] = batchToken(last - 1);
    return jsonAnswer(200, answer);
  }
};

Homeserver::Homeserver() : state_(std::make_shared<State>()) {
  net::Router router;
  // One fallback takes all requests because serve does its own routing. The handler holds the
  // State by shared_ptr, so it stays alive as long as the handler does.
  router.fallback([state = state_](const ServerRequest& request) {
    return logServed(request, state->serve(request));
  });
  server_ = std::make_unique<net::HttpServer>(std::move(router), net::HttpServerOptions{});
  server_->start();
}

Homeserver::~Homeserver() {
  {
    // The flag is set under the lock so that a sync about to wait cannot miss it. The lock is
    // released before stop(), since a woken sync needs it to finish its answer; without the flag
    // it could hold on for up to its full timeout.
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->changed.notify_all();
  }
  server_->stop();
}

std::string Homeserver::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

// Several tokens may stand for the same user; adding a token again gives it to the new one.
void Homeserver::addUser(const std::string& token, const std::string& mxid) {
  std::lock_guard lock(state_->mu);
  state_->users[token] = mxid;
}

// For a room that exists this replaces name and alias and keeps members and events. No event is
// appended, so waiting syncs do not wake.
void Homeserver::createRoom(const std::string& roomId, const std::string& name,
                            const std::string& alias) {
  std::lock_guard lock(state_->mu);
  auto& room = state_->rooms[roomId];
  room.name = name;
  room.alias = alias;
}

// Expects the room ID and not an alias, because the string goes into the join event as given.
void Homeserver::join(const std::string& roomId, const std::string& mxid) {
  std::lock_guard lock(state_->mu);
  State::Room* room = state_->findRoom(roomId);
  if (room == nullptr) throw Error("no room " + roomId);
  state_->addMember(roomId, *room, mxid);
}

void Homeserver::invite(const std::string& roomId, const std::string& mxid) {
  std::lock_guard lock(state_->mu);
  if (state_->findRoom(roomId) == nullptr) throw Error("no room " + roomId);
  // Uses up a position without adding an event to the room, so only the invited user has news.
  state_->invites[mxid].push_back({roomId, ++state_->position});
  state_->changed.notify_all();
}

// Takes no lock itself, as postEvent does and a second locking would block forever.
std::string Homeserver::postMessage(const std::string& roomId, const std::string& sender,
                                    const std::string& body, const std::string& msgtype) {
  return postEvent(roomId, sender, "m.room.message",
                   toJson(JsonMap{{"body", body}, {"msgtype", msgtype}}));
}

void Homeserver::postMessages(const std::string& roomId, const std::string& sender,
                              const std::vector<std::string>& bodies) {
  // Held over the whole batch, so a sync sees either none or all of the messages; this gives a
  // test a sure way to exceed the timeline limit.
  std::lock_guard lock(state_->mu);
  State::Room* room = state_->findRoom(roomId);
  if (room == nullptr) throw Error("no room " + roomId);
  for (const std::string& body : bodies) {
    state_->append(roomId, *room, sender, "m.room.message",
                   JsonMap{{"body", body}, {"msgtype", "m.text"}});
  }
}

// The sender need not be a member. The content is parsed before anything is appended, so JSON that
// fails to parse leaves the room unchanged.
std::string Homeserver::postEvent(const std::string& roomId, const std::string& sender,
                                  const std::string& type, const std::string& contentJson) {
  std::lock_guard lock(state_->mu);
  State::Room* room = state_->findRoom(roomId);
  if (room == nullptr) throw Error("no room " + roomId);
  return state_->append(roomId, *room, sender, type, parseJson(contentJson));
}

void Homeserver::setTimelineLimit(size_t events) {
  std::lock_guard lock(state_->mu);
  state_->timelineLimit = events;
}

// The function is called with the lock held, so it must not call back into this object. An empty
// one brings back the real time.
void Homeserver::setClock(std::function<int64_t()> millis) {
  std::lock_guard lock(state_->mu);
  state_->clock = std::move(millis);
}

// Stays in force for all later requests with this method and path; a second call replaces it. The
// body is sent unchanged, so it may also be broken JSON.
void Homeserver::answerWith(const std::string& method, const std::string& path, int status,
                            const std::string& body) {
  std::lock_guard lock(state_->mu);
  state_->answers[{method, path}] = {status, body};
}

std::vector<Homeserver::Sent> Homeserver::sent() const {
  std::lock_guard lock(state_->mu);
  return state_->sent;
}

bool Homeserver::isMember(const std::string& roomId, const std::string& mxid) const {
  std::lock_guard lock(state_->mu);
  State::Room* room = state_->findRoom(roomId);
  return room != nullptr && room->members.contains(mxid);
}

std::vector<Homeserver::Request> Homeserver::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

int homeserverMain(const std::vector<std::string>& args) {
  return runStandin("homeserver", [&](std::shared_ptr<void>& keep) {
    const StandinArgs parsed(args, {}, {"--user", "--room", "--member", "--invite"});
    auto homeserver = std::make_shared<Homeserver>();
    // Rooms have to be created before the members and invitations below, since join and invite
    // throw for a room that does not exist.
    for (const std::string& user : parsed.values("--user")) {
      const auto [token, id] = StandinArgs::split(user, "--user", "TOKEN=MXID");
      homeserver->addUser(token, id);
    }
    for (const std::string& room : parsed.values("--room")) {
      const auto [id, name] = StandinArgs::split(room, "--room", "ROOM=NAME");
      homeserver->createRoom(id, name);
    }
    for (const std::string& member : parsed.values("--member")) {
      const auto [room, user] = StandinArgs::split(member, "--member", "ROOM=MXID");
      homeserver->join(room, user);
    }
    for (const std::string& invite : parsed.values("--invite")) {
      const auto [room, user] = StandinArgs::split(invite, "--invite", "ROOM=MXID");
      homeserver->invite(room, user);
    }
    // Passes ownership out to the caller; otherwise the last reference would end with this
    // function and the server would stop before anyone could use the URL.
    keep = homeserver;
    return homeserver->url();
  });
}

}  // namespace vorna::standins
