/*
 * Converts wakeup events between JSON text and the record, builds the payloads for dispatch, stop,
 * broadcast and chat events, and renders an event as a user message for an agent session. Decoding
 * is strict and throws, while the session text is lenient: members it cannot read become empty,
 * and an unparsable body is passed on as text. Payloads built on JsonMap come out with sorted
 * keys, whereas JsonRecord keeps the order of assignment, so that order matters in
 * encodeWakeupEvent alone. The functions share no state.
 */
#include "events/wakeup_event.h"

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"

namespace vorna {
namespace {

// Reads one member for the session text: a missing member or one of another type is empty.
std::string lenientString(const JsonMap& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

WakeupEvent decodeWakeupEvent(std::string_view body) {
  JsonMap value;
  try {
    value = parseJson(body);
  } catch (const Error&) {
    // Replaces the parser's own message, so broken JSON and a body of the wrong kind give callers
    // the same text.
    throw Error("invalid JSON");
  }
  WakeupEvent event;
  // Must come before the object check, which null would fail.
  if (value.is_null()) return event;
  if (!value.is_object()) throw Error("invalid JSON");
  // A missing or null member leaves the field at its default, so {"issue":null} decodes to an
  // empty event. A member of another type throws, which abandons the whole event.
  event.event = jsonStringField(value, "event");
  event.repo = jsonStringField(value, "repo");
  event.issue = jsonIntField(value, "issue");
  event.title = jsonStringField(value, "title");
  event.user = jsonStringField(value, "user");
  event.comment = jsonStringField(value, "comment");
  event.branch = jsonStringField(value, "branch");
  event.status = jsonStringField(value, "status");
  event.matrixRoomId = jsonStringField(value, "matrix_room_id");
  event.matrixSource = jsonBoolField(value, "matrix_source");
  return event;
}

// A member is skipped exactly when it holds the default the decoder would give it, so decoding the
// result yields an equal event.
std::string encodeWakeupEvent(const WakeupEvent& event) {
  JsonRecord record;
  record["event"] = event.event;
  record["repo"] = event.repo;
  if (event.issue != 0) record["issue"] = event.issue;
  if (!event.title.empty()) record["title"] = event.title;
  if (!event.user.empty()) record["user"] = event.user;
  if (!event.comment.empty()) record["comment"] = event.comment;
  if (!event.branch.empty()) record["branch"] = event.branch;
  if (!event.status.empty()) record["status"] = event.status;
  if (!event.matrixRoomId.empty()) record["matrix_room_id"] = event.matrixRoomId;
  if (event.matrixSource) record["matrix_source"] = true;
  return toJson(record);
}

std::string buildDispatchEvent(const WakeupEvent& trigger, std::string_view intent,
                               std::string_view dispatcherUrl, const DispatchSlot* slot,
                               std::string_view matrixBotToken) {
  // Unlike in encodeWakeupEvent, title, user and issue are written even when empty or 0: a chat
  // trigger without an issue yields "issue":0.
  JsonMap payload;
  payload["event"] = "dispatch";
  payload["repo"] = trigger.repo;
  payload["title"] = trigger.title;
  payload["user"] = trigger.user;
  payload["issue"] = trigger.issue;
  payload["intent"] = intent;
  payload["dispatcher_url"] = dispatcherUrl;
  if (slot != nullptr && !slot->forgejoToken.empty()) payload["forgejo_token"] = slot->forgejoToken;
  std::string room;
  // The room the trigger came from wins over the slot's default: "!chat:x" with a slot room
  // "!slotroom:x" sends "!chat:x". Only that first case sets matrix_source; the trigger's own
  // matrixSource flag is not consulted.
  if (!trigger.matrixRoomId.empty()) {
    room = trigger.matrixRoomId;
    payload["matrix_source"] = true;
  } else if (slot != nullptr) {
    room = slot->matrixRoom;
  }
  // The bot token travels only together with a room, so without one both keys are absent even if a
  // token was passed in.
  if (!room.empty()) {
    payload["matrix_room_id"] = room;
    if (!matrixBotToken.empty()) payload["matrix_bot_token"] = matrixBotToken;
  }
  return toJson(payload);
}

std::string buildStopEvent(std::string_view repo, int64_t issue) {
  JsonMap payload;
  payload["event"] = "stop";
  payload["issue"] = issue;
  payload["repo"] = repo;
  return toJson(payload);
}

std::string buildBroadcastEvent(std::string_view body) {
  JsonMap value;
  try {
    value = parseJson(body);
  } catch (const Error&) {
    throw Error("invalid JSON");
  }
  // null is refused here, although decodeWakeupEvent accepts it.
  if (!value.is_object()) throw Error("invalid JSON");
  // Tests for presence alone, so an "event" the sender supplied is kept whatever its value.
  if (!value.contains("event")) value["event"] = "broadcast";
  return toJson(value);
}

std::string buildChatEvent(std::string_view roomId, std::string_view sender,
                           std::string_view text) {
  JsonMap payload;
  payload["comment"] = text;
  payload["event"] = "matrix_message";
  payload["matrix_room_id"] = roomId;
  payload["matrix_source"] = true;
  payload["user"] = sender;
  return toJson(payload);
}

namespace {

// A value meant for one line, with its line ends (CR, LF, and the Unicode line and paragraph
// separators) made blanks.
std::string oneLine(std::string text) {
  // Each of these characters takes several bytes in UTF-8, so it is replaced as a whole, before
  // the loop that looks at single bytes. A CR LF pair becomes two blanks.
  for (const std::string_view separator : {"\u2028", "\u2029"}) {
    for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, at)) {
      text.replace(at, separator.size(), " ");
    }
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// Every line of a text quoted with "> ".
std::string quotedLines(std::string_view text) {
  // The first mark is written before the loop, so an empty text still gives "> ". Each LF is
  // followed by a new mark and CR is dropped: "a\r\nb" becomes "> a\n> b".
  std::string out = "> ";
  for (char c : text) {
    if (c == '\r') continue;
    out += c;
    if (c == '\n') out += "> ";
  }
  return out;
}

}  // namespace

std::string formatStreamJSONMessage(std::string_view rawEvent, EventSource source) {
  // Stays without members for valid JSON that is not an object, too, such as [1]. The kind is then
  // empty and the last branch is taken.
  JsonMap object;
  try {
    JsonMap value = parseJson(rawEvent);
    if (value.is_object()) object = std::move(value);
  } catch (const Error&) {
    // Not JSON: every value stays empty and the generic text carries the raw body.
  }
  const bool fromAnyone = source == EventSource::kAnyone;
  // A comment's text, quoted when anyone may have written it.
  auto body = [&](const char* key) {
    std::string text = lenientString(object, key);
    return fromAnyone ? quotedLines(text) : text;
  };
  auto get = [&](const char* key) {
    std::string text = lenientString(object, key);
    return fromAnyone && std::string_view(key) != "comment" ? oneLine(std::move(text)) : text;
  };
  const std::string kind = get("event");
  std::string text;
  if (kind == "dispatch") {
    text = "[Dispatch] " + get("intent");
    if (auto room = get("matrix_room_id"); !room.empty()) text += "\nMatrix room: " + room;
  } else if (kind == "action_run") {
    // The branch is escaped twice, here by quote and at the end by jsonQuote: a"b reads as "a\"b"
    // in the session and stands as \"a\\\"b\" in the JSON.
    text = "[CI notification] " + get("title") + " on branch " + quote(get("branch")) + ": " +
           get("status");
    if (auto url = get("run_url"); !url.empty()) text += "\n" + url;
  } else if (kind == "issue_comment") {
    text = "[Issue comment from " + get("user") + "]\n" + body("comment");
  } else if (kind == "matrix_message") {
    text = "[Matrix message from " + get("user") + "]\n" + body("comment");
    if (auto room = get("matrix_room_id"); !room.empty()) text += "\nMatrix room: " + room;
  } else if (kind == "pull_request_closed") {
    text = "[PR " + get("status") + "] " + get("title");
  } else {
    // Kinds without a branch of their own, such as "stop", end here as well. The body is copied as
    // received, so its key order and spacing survive.
    text = "[Wakeup event: " + kind + "]\n" + std::string(rawEvent);
  }
  // jsonQuote turns line ends inside the text into escapes, so the message stays on one line and
  // the real line end after it closes the message.
  return "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + jsonQuote(text) +
         "}}\n";
}

}  // namespace vorna
