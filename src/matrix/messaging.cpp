#include "matrix/messaging.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <utility>

#include "base/deployment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "identity/tokens.h"
#include "sys/files.h"

namespace vorna::matrix {
namespace {

// HH:MM:SS of a time in milliseconds since the Unix epoch, in local time.
std::string localClockTime(int64_t millis) {
  // Division rounds toward zero, so times before 1970 need a step down to reach the second they
  // fall in: -1 ms gives 0 with remainder -1, corrected to second -1.
  int64_t seconds = millis / 1000;
  if (millis % 1000 < 0) --seconds;
  // Beyond the clock's range (some 292 years from 1970) the local offset is not asked.
  constexpr int64_t kClockRange = 9'000'000'000;
  // Outside the range the time is shown in UTC. The guard is needed because system_clock commonly
  // counts nanoseconds in 64 bits, and converting a larger number of seconds would overflow.
  int offset = 0;
  if (seconds > -kClockRange && seconds < kClockRange) {
    offset =
        localOffsetSeconds(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  }
  constexpr int64_t kDay = 24 * 60 * 60;
  // The remainder of a negative number is negative, so a day is added and the remainder taken
  // again. Second -1 at offset 0 gives -1, then 86399, which prints as 23:59:59.
  const int64_t ofDay = ((seconds + offset) % kDay + kDay) % kDay;
  return fmt::format("{:02}:{:02}:{:02}", ofDay / 3600, ofDay / 60 % 60, ofDay % 60);
}

// The base URL without its trailing "/" characters.
std::string homeserverBase(std::string_view homeserver) {
  // The client joins this directly with paths that begin with "/", so a slash left at the end
  // would be doubled.
  return std::string(withoutTrailingSlashes(homeserver));
}

}  // namespace

// The clock's reading in nanoseconds, as decimal text. Two sends with the same reading get the
// same ID, and a homeserver takes a repeated ID under one token as a retry, not as a new message.
std::string transactionId(std::chrono::system_clock::time_point now) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
}

constexpr std::string_view kContinuationMark = "  | ";

std::optional<std::string> messageLine(const TimelineEvent& event) {
  if (event.type != "m.room.message" || !event.content) return std::nullopt;
  const JsonMap content = parseJsonLenient(*event.content);
  if (content.is_discarded()) return std::nullopt;
  std::string body;
  if (!content.is_null()) {
    if (!content.is_object()) return std::nullopt;
    try {
      body = jsonStringField(content, "body");
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  // Every line after the first carries a mark, so that no line of a body can pass for the
  // start of another message; controls and escape sequences are shown escaped.
  std::string text = terminalSafeLines(body);
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    text.insert(at + 1, kContinuationMark);
  }
  return fmt::format("[{}] {}: {}", localClockTime(event.originServerTs),
                     terminalSafe(event.sender), text);
}

void matrixSendMessage(const MatrixSyncClient& client, std::string_view room, std::string_view text,
                       std::string_view txnId, std::ostream& out) {
  // The room paths take room IDs only: an alias is resolved first.
  out << client.sendMessage(client.roomIdOf(room), text, txnId) << "\n";
}

void matrixGetMessages(const MatrixSyncClient& client, std::string_view room, int limit,
                       std::ostream& out) {
  const std::vector<TimelineEvent> newestFirst = client.messages(client.roomIdOf(room), limit);
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it) {
    if (auto line = messageLine(*it)) out << *line << "\n";
  }
}

// A name is only decoration for the listing, so any failure, such as a room without a name or a
// time-out, becomes an empty string.
std::string matrixRoomName(const MatrixSyncClient& names, std::string_view room) {
  try {
    return names.roomName(room);
  } catch (const std::exception&) {
    return {};
  }
}

void matrixListRoomsTo(const MatrixSyncClient& client, const MatrixSyncClient& names,
                       std::ostream& out) {
  for (const std::string& room : client.joinedRooms()) {
    const std::string name = matrixRoomName(names, room);
    out << terminalSafe(room) << (name.empty() ? "" : "  " + terminalSafe(name)) << "\n";
  }
}

void runMatrixSend(const MatrixSendOptions& options, cli::Deps& deps) {
  std::string text = options.body;
  if (options.readStdin) {
    if (!options.body.empty()) throw Error("--body and --stdin are mutually exclusive");
    text = sys::readAllStdin(deps.in);
  }
  if (text.empty()) throw Error("message body is empty; use --body or --stdin");
  const std::string token = resolveMatrixToken(deps.env);
  auto http = deps.http.client(kMatrixCommandTimeout);
  const MatrixSyncClient client(*http, homeserverBase(options.homeserver), token);
  matrixSendMessage(client, options.room, text, transactionId(deps.clock.now()), deps.out);
}

void runMatrixRead(const MatrixReadOptions& options, cli::Deps& deps) {
  const std::string token = resolveMatrixToken(deps.env);
  auto http = deps.http.client(kMatrixCommandTimeout);
  const MatrixSyncClient client(*http, homeserverBase(options.homeserver), token);
  matrixGetMessages(client, options.room, options.limit, deps.out);
}

void runMatrixRooms(const MatrixRoomsOptions& options, cli::Deps& deps) {
  const std::string token = resolveMatrixToken(deps.env);
  auto http = deps.http.client(kMatrixCommandTimeout);
  // The time-out belongs to the HTTP client, so the shorter limit for names needs a second one. A
  // stalled lookup is given up after 10 seconds instead of 15.
  auto namesHttp = deps.http.client(kRoomNameTimeout);
  const MatrixSyncClient client(*http, homeserverBase(options.homeserver), token);
  const MatrixSyncClient names(*namesHttp, homeserverBase(options.homeserver), token);
  matrixListRoomsTo(client, names, deps.out);
}

namespace {

// Shown to users in the help of all three commands; it must follow the order in resolveMatrixToken
// when that changes.
constexpr const char* kTokenOrder =
    "Token resolution order:\n"
    "  1. $MATRIX_TOKEN\n"
    "  2. ~/.config/vorna/credentials.json (current slot)\n"
    "  3. $MATRIX_BOT_TOKEN (legacy)\n";

// The long help of the three commands: what it does, the token order, two examples.
std::string longHelp(std::string_view intro, std::string_view examples) {
  return std::string(intro) + "\n\n" + kTokenOrder + "\nExamples:\n" + std::string(examples);
}

void addHomeserverFlag(cli::Command& command) {
  // The default is read from the deployment when the command is registered, and a flag on the
  // command line replaces it.
  command.flags().addString("homeserver", deployment().homeserverURL, "Matrix homeserver base URL");
}

}  // namespace
}  // namespace vorna::matrix

namespace vorna {

void registerMatrixCommands(cli::Command& root) {
  using namespace matrix;

  auto send =
      std::make_unique<cli::Command>("matrix-send <room-id>", "Send a message to a Matrix room");
  send->longHelp = longHelp(
      "Send a text message to a Matrix room via the Client-Server API.\n"
      "\n"
      "The room ID should be in the form !roomid:server (internal ID) or #alias:server (room\n"
      "alias).",
      "  vorna matrix-send '!abc123:example.org' --body \"Build is green.\"\n"
      "  cat report.md | vorna matrix-send '!abc123:example.org' --stdin");
  send->args = cli::ArgRule::exact(1);
  addHomeserverFlag(*send);
  send->flags().addString("body", "", "message body text");
  send->flags().addBool("stdin", false, "read message body from stdin");
  send->run = [](cli::Context& ctx) {
    runMatrixSend({.homeserver = ctx.getString("homeserver"),
                   .room = ctx.args[0],
                   .body = ctx.getString("body"),
                   .readStdin = ctx.getBool("stdin")},
                  ctx.deps);
  };
  root.add(std::move(send));

  auto read = std::make_unique<cli::Command>("matrix-read <room-id>",
                                             "Read recent messages from a Matrix room");
  read->longHelp =
      longHelp("Fetch and print recent messages from a Matrix room in chronological order.",
               "  vorna matrix-read '!abc123:example.org'\n"
               "  vorna matrix-read '!abc123:example.org' --limit 100");
  read->args = cli::ArgRule::exact(1);
  addHomeserverFlag(*read);
  read->flags().addInt("limit", matrix::MatrixReadOptions().limit, "number of messages to fetch");
  read->run = [](cli::Context& ctx) {
    runMatrixRead({.homeserver = ctx.getString("homeserver"),
                   .room = ctx.args[0],
                   .limit = ctx.getInt("limit")},
                  ctx.deps);
  };
  root.add(std::move(read));

  auto rooms =
      std::make_unique<cli::Command>("matrix-rooms", "List Matrix rooms the bot has joined");
  rooms->longHelp = longHelp(
      "List all Matrix rooms the current identity has joined, with room names where available.",
      "  vorna matrix-rooms\n"
      "  vorna matrix-rooms --homeserver https://matrix.example.org");
  rooms->args = cli::ArgRule::none();
  addHomeserverFlag(*rooms);
  rooms->run = [](cli::Context& ctx) {
    runMatrixRooms({.homeserver = ctx.getString("homeserver")}, ctx.deps);
  };
  root.add(std::move(rooms));
}

}  // namespace vorna
