#include "matrix/matrix_client.h"

#include <fmt/format.h>

#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "net/http_call.h"
#include "net/http_client.h"

namespace vorna {
namespace {

// "HTTP %d: %s" with the reply trimmed, after the method and path.
constexpr net::StatusRule kMatrixStatus{.who = "", .limit = 300, .text = net::ReplyText::kTrimmed};

// The chat commands' rule: "Matrix returned HTTP %d: %s".
constexpr net::StatusRule kCommandStatus{
    .who = "Matrix", .limit = 300, .text = net::ReplyText::kTrimmed};

constexpr std::string_view kApiPrefix = "/_matrix/client/v3/";
constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
constexpr std::string_view kJoinPath = "/_matrix/client/v3/join/";
// Text, since it goes straight into the query. The HTTP client's time-out must be longer than
// these 8 seconds, or a quiet poll ends as a transport failure.
constexpr const char* kLongPollMillis = "8000";

// An object member that must be an object (or absent/null, read as empty).
const JsonMap& objectMember(const JsonMap& object, const char* key) {
  // Static so that the returned reference outlives the call; decodeSync chains these lookups and
  // holds on to the results.
  static const JsonMap kEmpty = JsonMap::object();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) throw Error(fmt::format("member \"{}\" is not an object", key));
  return *it;
}

MatrixRoomEvent roomEventFrom(const JsonMap& event) {
  if (!event.is_object()) throw Error("a timeline event is not an object");
  auto content = event.find("content");
  return {jsonStringField(event, "type"), jsonStringField(event, "sender"),
          content == event.end() ? std::string() : content->dump()};
}

MatrixSyncResponse decodeSync(std::string_view body) {
  const JsonMap value = parseJson(body);
  if (!value.is_object()) throw Error("the answer is not an object");
  MatrixSyncResponse answer;
  answer.nextBatch = jsonStringField(value, "next_batch");
  const JsonMap& rooms = objectMember(value, "rooms");
  for (const auto& [roomId, room] : objectMember(rooms, "join").items()) {
    MatrixJoinedRoom joined{roomId, {}, false, {}};
    if (!room.is_object() && !room.is_null()) throw Error("a joined room is not an object");
    if (room.is_object()) {
      const JsonMap& timeline = objectMember(room, "timeline");
      auto events = timeline.find("events");
      if (events != timeline.end() && !events->is_null()) {
        if (!events->is_array()) throw Error("timeline events are not a list");
        for (const auto& event : *events) joined.timeline.push_back(roomEventFrom(event));
      }
      joined.limited = jsonBoolField(timeline, "limited");
      joined.prevBatch = jsonStringField(timeline, "prev_batch");
    }
    answer.join.push_back(std::move(joined));
  }
  for (const auto& [roomId, invite] : objectMember(rooms, "invite").items()) {
    answer.invite.push_back(roomId);
  }
  return answer;
}

std::string roomPath(std::string_view room, std::string_view rest) {
  return "rooms/" + escapePathSegment(room) + "/" + std::string(rest);
}

// Decodes a success answer that must be a JSON object, with `read` picking out its members;
// any failure is "parsing response: <reason>".
template <typename Read>
auto decodeAnswer(std::string_view body, Read read) {
  try {
    const JsonMap value = parseJson(body);
    if (!value.is_object()) throw Error("the answer is not a JSON object");
    return read(value);
  } catch (const std::exception& e) {
    throw wrap("parsing response", e);
  }
}

// A member that must be a list when present; absent or null reads as an empty list.
const JsonMap& listMember(const JsonMap& object, const char* key) {
  static const JsonMap kEmpty = JsonMap::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw Error(fmt::format("\"{}\" is not a list", key));
  return *it;
}

TimelineEvent decodeEvent(const JsonMap& event) {
  if (!event.is_object()) throw Error("an event is not a JSON object");
  TimelineEvent decoded{jsonStringField(event, "sender"), jsonStringField(event, "type"),
                        jsonIntField(event, "origin_server_ts"), std::nullopt};
  auto content = event.find("content");
  if (content != event.end()) decoded.content = content->dump();
  return decoded;
}

// Finds the top-level "next_batch" string of a sync answer without building the document, so
// an answer that cannot be decoded (nested too deep, a member of the wrong type) can still be
// passed over. The parser keeps its nesting on the heap: no depth exhausts the stack.
class NextBatchFinder : public nlohmann::json_sax<JsonMap> {
 public:
  std::string nextBatch;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (depth_ == 1 && atNextBatch_) nextBatch = text;
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& name) override {
    atNextBatch_ = depth_ == 1 && name == "next_batch";
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    atNextBatch_ = false;
    return true;
  }
  bool open() {
    ++depth_;
    atNextBatch_ = false;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t depth_ = 0;
  bool atNextBatch_ = false;
};

std::string findNextBatch(std::string_view body) {
  NextBatchFinder finder;
  JsonMap::sax_parse(body.begin(), body.end(), &finder, nlohmann::json::input_format_t::json,
                     false);
  return finder.nextBatch;
}

}  // namespace

MatrixSyncResponse decodeSyncResponse(std::string_view body) {
  try {
    return decodeSync(body);
  } catch (const std::exception& e) {
    throw UndecodableSyncBatch(wrap("parsing sync response", e).what(), findNextBatch(body));
  }
}

// Leaves sharedHttp_ empty and keeps a bare pointer, so copies of this client do not extend the
// life of `http`.
MatrixSyncClient::MatrixSyncClient(net::HttpDoer& http, std::string homeserver, std::string token)
    : http_(&http), homeserver_(std::move(homeserver)), token_(std::move(token)) {}

// Reading sharedHttp_ after the move from `http` relies on sharedHttp_ being declared before
// http_, as members are initialised in declaration order. Swapping the declarations would take the
// pointer from an empty member.
MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token,
                                   std::shared_ptr<net::HttpDoer> http)
    : sharedHttp_(std::move(http)),
      http_(sharedHttp_.get()),
      homeserver_(std::move(homeserver)),
      token_(std::move(token)) {}

net::HttpRequest MatrixSyncClient::request(std::string_view method, std::string_view path,
                                           const Query& query,
                                           const std::optional<std::string>& body) const {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = homeserver_ + std::string(path);
  if (!query.empty()) {
    std::map<std::string, std::vector<std::string>> values;
    for (const auto& [name, value] : query) values[name].push_back(value);
    request.url += "?" + encodeQuery(values);
  }
  request.headers.push_back({"Authorization", "Bearer " + token_});
  if (body) request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  return request;
}

std::string MatrixSyncClient::call(std::string_view method, std::string_view path,
                                   const Query& query,
                                   const std::optional<std::string>& body) const {
  const net::HttpRequest sent = request(method, path, query, body);
  net::HttpResponse response = http_->send(sent);
  try {
    net::checkStatus(kMatrixStatus, sent, response);
  } catch (const Error& e) {
    throw wrap(fmt::format("Matrix {} {}", method, path), e);
  }
  return std::move(response.body);
}

MatrixSyncResponse MatrixSyncClient::sync(std::string_view since) const {
  Query query{{"timeout", kLongPollMillis}};
  // An empty `since` is left out rather than sent empty, which asks the server for an initial
  // sync.
  if (!since.empty()) query["since"] = std::string(since);
  return decodeSyncResponse(call("GET", kSyncPath, query));
}

void MatrixSyncClient::joinRoom(std::string_view roomIdOrAlias) const {
  // The alias form "#name:server" needs the escaping, as a bare "#" would start a URL fragment.
  // The answer's body is ignored; a refusal arrives as call()'s exception.
  call("POST", std::string(kJoinPath) + escapePathSegment(roomIdOrAlias), {}, "{}");
}

std::string MatrixSyncClient::whoami() const {
  // Decoding errors leave here without the prefix that sync answers get.
  const JsonMap value = parseJson(call("GET", kWhoamiPath));
  if (!value.is_object()) throw Error("whoami answer is not an object");
  return jsonStringField(value, "user_id");
}

std::string MatrixSyncClient::commandCall(std::string_view method, std::string_view path,
                                          const std::optional<std::string>& body) const {
  return net::sendChecked(*http_,
                          request(method, std::string(kApiPrefix) + std::string(path), {}, body),
                          kCommandStatus)
      .body;
}

std::string MatrixSyncClient::sendMessage(std::string_view room, std::string_view text,
                                          std::string_view txnId) const {
  JsonRecord content = JsonRecord::object();
  content["body"] = std::string(text);
  content["msgtype"] = "m.text";
  const std::string answer = commandCall(
      "PUT", roomPath(room, "send/m.room.message/" + escapePathSegment(txnId)), toJson(content));
  return decodeAnswer(answer,
                      [](const JsonMap& value) { return jsonStringField(value, "event_id"); });
}

std::vector<TimelineEvent> MatrixSyncClient::messages(std::string_view room, int limit) const {
  const std::string answer =
      commandCall("GET", roomPath(room, "messages?dir=b&limit=" + std::to_string(limit)));
  return decodeAnswer(answer, [](const JsonMap& value) {
    std::vector<TimelineEvent> events;
    for (const JsonMap& event : listMember(value, "chunk")) events.push_back(decodeEvent(event));
    return events;
  });
}

std::string MatrixSyncClient::resolveRoomAlias(std::string_view alias) const {
  const std::string answer = commandCall("GET", "directory/room/" + escapePathSegment(alias));
  std::string roomId =
      decodeAnswer(answer, [](const JsonMap& value) { return jsonStringField(value, "room_id"); });
  if (!roomId.starts_with('!')) {
    throw Error(fmt::format("room alias {} names no room ID", alias));
  }
  return roomId;
}

std::string MatrixSyncClient::roomIdOf(std::string_view room) const {
  return room.starts_with('#') ? resolveRoomAlias(room) : std::string(room);
}

MatrixEventsPage MatrixSyncClient::eventsBetween(std::string_view roomId, std::string_view from,
                                                 std::string_view to, int limit) const {
  const Query query{{"dir", "b"},
                    {"from", std::string(from)},
                    {"limit", std::to_string(limit)},
                    {"to", std::string(to)}};
  const std::string path = std::string(kApiPrefix) + roomPath(roomId, "messages");
  const std::string answer = call("GET", path, query);
  try {
    const JsonMap value = parseJson(answer);
    if (!value.is_object()) throw Error("the answer is not an object");
    MatrixEventsPage page;
    for (const JsonMap& event : listMember(value, "chunk")) {
      page.events.push_back(roomEventFrom(event));
    }
    page.end = jsonStringField(value, "end");
    return page;
  } catch (const std::exception& e) {
    throw wrap("parsing messages", e);
  }
}

std::vector<std::string> MatrixSyncClient::joinedRooms() const {
  const std::string answer = commandCall("GET", "joined_rooms");
  return decodeAnswer(answer, [](const JsonMap& value) {
    std::vector<std::string> rooms;
    for (const JsonMap& room : listMember(value, "joined_rooms")) {
      if (!room.is_string()) throw Error("a joined room is not a text");
      rooms.push_back(room.get<std::string>());
    }
    return rooms;
  });
}

std::string MatrixSyncClient::roomName(std::string_view room) const {
  const std::string answer = commandCall("GET", roomPath(room, "state/m.room.name/"));
  return decodeAnswer(answer, [](const JsonMap& value) { return jsonStringField(value, "name"); });
}

}  // namespace vorna
