/*
 * Turns room operations into HTTP requests and the JSON answers into plain values. Each request
 * method builds a path and passes it to call(), which adds the base URL, API prefix and bearer
 * token and checks the status; the body then goes to decodeAnswer with a small reader for that
 * answer. Errors of status or transport thus leave from call(), while those of decoding share one
 * prefix. Decoding is all or nothing: one malformed list element rejects the whole answer.
 */
#include "matrix/homeserver_client.h"

#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "net/http_call.h"

namespace vorna::matrix {
namespace {

constexpr std::string_view kApiPrefix = "/_matrix/client/v3/";

// Only the room is escaped here; `rest` is inserted as it is, so callers must escape its variable
// parts and may include a query.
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
    // Catching std::exception gives the reader's own errors and the JSON library's exceptions the
    // same prefix.
    throw wrap("parsing response", e);
  }
}

// A member that must be a list when present; absent or null reads as an empty list.
const JsonMap& listMember(const JsonMap& object, const char* key) {
  // Static because the function returns a reference; a local empty list would be gone before the
  // caller's loop reads it.
  static const JsonMap kEmpty = JsonMap::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw Error(std::string("\"") + key + "\" is not a list");
  return *it;
}

TimelineEvent decodeEvent(const JsonMap& event) {
  if (!event.is_object()) throw Error("an event is not a JSON object");
  TimelineEvent decoded{jsonStringField(event, "sender"), jsonStringField(event, "type"),
                        jsonIntField(event, "origin_server_ts"), std::nullopt};
  auto content = event.find("content");
  // Kept as JSON text for the consumer to parse. A null member becomes the text "null", while a
  // missing one stays nullopt.
  if (content != event.end()) decoded.content = content->dump();
  return decoded;
}

}  // namespace

HomeserverClient::HomeserverClient(net::HttpDoer& http, std::string_view baseUrl, std::string token)
    : http_(http), baseUrl_(baseUrl), token_(std::move(token)) {
  while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();
}

std::string HomeserverClient::call(std::string method, std::string_view path,
                                   std::optional<std::string> body) {
  const net::HttpRequest request =
      net::jsonRequest(std::move(method), baseUrl_ + std::string(kApiPrefix) + std::string(path),
                       std::move(body), {{"Authorization", "Bearer " + token_}});
  return net::sendChecked(http_, request, {.who = "Matrix"}).body;
}

std::string HomeserverClient::sendMessage(std::string_view room, std::string_view text,
                                          std::string_view txnId) {
  JsonRecord content = JsonRecord::object();
  content["body"] = std::string(text);
  content["msgtype"] = "m.text";
  // The transaction ID is escaped as well, since a "/" in it would otherwise split the path into
  // further segments.
  const std::string answer = call(
      "PUT", roomPath(room, "send/m.room.message/" + escapePathSegment(txnId)), toJson(content));
  return decodeAnswer(answer,
                      [](const JsonMap& value) { return jsonStringField(value, "event_id"); });
}

std::vector<TimelineEvent> HomeserverClient::messages(std::string_view room, int limit) {
  const std::string answer =
      call("GET", roomPath(room, "messages?dir=b&limit=" + std::to_string(limit)));
  return decodeAnswer(answer, [](const JsonMap& value) {
    std::vector<TimelineEvent> events;
    for (const JsonMap& event : listMember(value, "chunk")) events.push_back(decodeEvent(event));
    return events;
  });
}

std::vector<std::string> HomeserverClient::joinedRooms() {
  const std::string answer = call("GET", "joined_rooms");
  return decodeAnswer(answer, [](const JsonMap& value) {
    std::vector<std::string> rooms;
    for (const JsonMap& room : listMember(value, "joined_rooms")) {
      if (!room.is_string()) throw Error("a joined room is not a text");
      rooms.push_back(room.get<std::string>());
    }
    return rooms;
  });
}

std::string HomeserverClient::roomName(std::string_view room) {
  // The trailing "/" stands before an empty state key, which is why roomPath gets it as part of
  // `rest`.
  const std::string answer = call("GET", roomPath(room, "state/m.room.name/"));
  return decodeAnswer(answer, [](const JsonMap& value) { return jsonStringField(value, "name"); });
}

}  // namespace vorna::matrix
