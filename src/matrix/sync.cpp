#include "matrix/sync.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"
#include "net/http_client.h"

namespace vorna {
namespace {

constexpr std::string_view kSyncPath = "/_matrix/client/v3/sync";
constexpr std::string_view kWhoamiPath = "/_matrix/client/v3/account/whoami";
constexpr std::string_view kJoinPath = "/_matrix/client/v3/join/";
constexpr const char* kLongPollMillis = "8000";

// An object member that must be an object (or absent/null, read as empty).
const JsonMap& objectMember(const JsonMap& object, const char* key) {
  static const JsonMap kEmpty = JsonMap::object();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_object()) throw Error(fmt::format("member \"{}\" is not an object", key));
  return *it;
}

MatrixSyncResponse decodeSync(std::string_view body) {
  const JsonMap value = parseJson(body);
  if (!value.is_object()) throw Error("the answer is not an object");
  MatrixSyncResponse answer;
  answer.nextBatch = jsonStringField(value, "next_batch");
  const JsonMap& rooms = objectMember(value, "rooms");
  for (const auto& [roomId, room] : objectMember(rooms, "join").items()) {
    MatrixJoinedRoom joined{roomId, {}};
    if (!room.is_object() && !room.is_null()) throw Error("a joined room is not an object");
    if (room.is_object()) {
      const JsonMap& timeline = objectMember(room, "timeline");
      auto events = timeline.find("events");
      if (events != timeline.end() && !events->is_null()) {
        if (!events->is_array()) throw Error("timeline events are not a list");
        for (const auto& event : *events) {
          if (!event.is_object()) throw Error("a timeline event is not an object");
          auto content = event.find("content");
          joined.timeline.push_back({jsonStringField(event, "type"),
                                     jsonStringField(event, "sender"),
                                     content == event.end() ? std::string() : content->dump()});
        }
      }
    }
    answer.join.push_back(std::move(joined));
  }
  for (const auto& [roomId, invite] : objectMember(rooms, "invite").items()) {
    answer.invite.push_back(roomId);
  }
  return answer;
}

// The text of a plain-text message, or empty text when the content is not one.
std::string messageText(const std::string& content) {
  const JsonMap value = JsonMap::parse(content, nullptr, false);
  if (!value.is_object()) return {};
  try {
    if (jsonStringField(value, "msgtype") != "m.text") return {};
    return jsonStringField(value, "body");
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

MatrixSyncResponse decodeSyncResponse(std::string_view body) {
  try {
    return decodeSync(body);
  } catch (const std::exception& e) {
    throw wrap("parsing sync response", e);
  }
}

MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token,
                                   std::shared_ptr<net::HttpDoer> http)
    : homeserver_(std::move(homeserver)), token_(std::move(token)), http_(std::move(http)) {}

std::string MatrixSyncClient::call(std::string_view method, std::string_view path,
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
  net::HttpResponse response = http_->send(request);
  if (response.status >= 300) {
    throw Error(fmt::format("Matrix {} {}: HTTP {}: {}", method, path, response.status,
                            trimSpace(response.body)));
  }
  return std::move(response.body);
}

MatrixSyncResponse MatrixSyncClient::sync(std::string_view since) const {
  Query query{{"timeout", kLongPollMillis}};
  if (!since.empty()) query["since"] = std::string(since);
  return decodeSyncResponse(call("GET", kSyncPath, query));
}

void MatrixSyncClient::joinRoom(std::string_view roomIdOrAlias) const {
  call("POST", std::string(kJoinPath) + escapePathSegment(roomIdOrAlias), {}, "{}");
}

std::string MatrixSyncClient::whoami() const {
  const JsonMap value = parseJson(call("GET", kWhoamiPath));
  if (!value.is_object()) throw Error("whoami answer is not an object");
  return jsonStringField(value, "user_id");
}

MatrixSyncer::MatrixSyncer(MatrixSyncClient client, std::string mxid, bool watchAll,
                           MessageCallback onMessage)
    : client_(std::move(client)),
      mxid_(std::move(mxid)),
      watchAll_(watchAll),
      onMessage_(std::move(onMessage)),
      logf_([](const std::string&) {}) {}

std::shared_ptr<MatrixSyncer> newMatrixSyncer(MatrixSyncClient client, std::string mxid,
                                              bool watchAll,
                                              MatrixSyncer::MessageCallback onMessage) {
  return std::make_shared<MatrixSyncer>(std::move(client), std::move(mxid), watchAll,
                                        std::move(onMessage));
}

void MatrixSyncer::AddRoom(std::string_view roomId) {
  if (roomId.empty()) return;
  std::unique_lock lock(mu_);
  rooms_.emplace(roomId);
}

void MatrixSyncer::SetAllowedSenders(const std::vector<std::string>& senders) {
  allowedSenders_ = std::set<std::string>(senders.begin(), senders.end());
}

void MatrixSyncer::setLogf(LogFunction logf) { logf_ = std::move(logf); }

bool MatrixSyncer::senderAllowed(const std::string& sender) const {
  return allowedSenders_.empty() || allowedSenders_.contains(sender);
}

bool MatrixSyncer::shouldProcess(const std::string& roomId) const {
  if (watchAll_) return true;
  std::shared_lock lock(mu_);
  return rooms_.contains(roomId);
}

void MatrixSyncer::acceptInvites(const MatrixSyncResponse& answer, const char* what) {
  for (const auto& roomId : answer.invite) {
    logf_(fmt::format("matrix sync: {} {}", what, roomId));
    try {
      client_.joinRoom(roomId);
    } catch (const std::exception& e) {
      logf_(fmt::format("matrix sync: join {} failed: {}", roomId, e.what()));
      continue;
    }
    AddRoom(roomId);
  }
}

void MatrixSyncer::deliver(const MatrixSyncResponse& answer) {
  for (const auto& room : answer.join) {
    if (!shouldProcess(room.roomId)) continue;
    for (const auto& event : room.timeline) {
      if (event.type != "m.room.message" || event.sender == mxid_) continue;
      if (!senderAllowed(event.sender)) {
        logf_("matrix sync: dropping message from unlisted sender " + event.sender);
        continue;
      }
      const std::string text = messageText(event.content);
      if (!text.empty()) onMessage_(room.roomId, event.sender, text);
    }
  }
}

void MatrixSyncer::Run(const CancellationToken& stop) {
  if (mxid_.empty()) {
    try {
      mxid_ = client_.whoami();
    } catch (const std::exception& e) {
      throw wrap("whoami", e);
    }
  }
  logf_("matrix sync: running as " + mxid_);
  MatrixSyncResponse initial;
  try {
    initial = client_.sync("");
  } catch (const std::exception& e) {
    throw wrap("initial sync", e);
  }
  std::string since = initial.nextBatch;
  if (!watchAll_) {
    for (const auto& room : initial.join) AddRoom(room.roomId);
  }
  acceptInvites(initial, "accepting pending invite to");
  logf_("matrix sync: initial sync complete, entering loop");

  while (!stop.cancelled()) {
    MatrixSyncResponse answer;
    try {
      answer = client_.sync(since);
    } catch (const std::exception& e) {
      logf_(fmt::format("matrix sync: sync error: {} — retrying in 5s", e.what()));
      if (stop.waitFor(kMatrixRetryDelay)) return;
      continue;
    }
    // A long-poll that ends after the stop delivers nothing: the owner is shutting down.
    if (stop.cancelled()) return;
    since = answer.nextBatch;
    acceptInvites(answer, "accepting invite to");
    deliver(answer);
  }
}

}  // namespace vorna
