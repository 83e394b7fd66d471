#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/deps.h"
#include "matrix/matrix_client.h"

// `matrix-send`, `matrix-read` and `matrix-rooms`: one-shot calls of the homeserver with the
// slot's Matrix identity (the token comes from resolveMatrixToken).
namespace vorna::matrix {

struct MatrixSendOptions {
  std::string homeserver{};
  std::string room{};
  std::string body{};
  bool readStdin = false;
};

struct MatrixReadOptions {
  std::string homeserver{};
  std::string room{};
  int limit = 50;
};

struct MatrixRoomsOptions {
  std::string homeserver{};
};

// The body from --body or standard input (checked before the token is looked up), then the
// message; prints the new event's ID.
void runMatrixSend(const MatrixSendOptions& options, cli::Deps& deps);
// Prints the text messages among the room's latest `limit` events, oldest first.
void runMatrixRead(const MatrixReadOptions& options, cli::Deps& deps);
// Prints the joined rooms, each with its name when it has one.
void runMatrixRooms(const MatrixRoomsOptions& options, cli::Deps& deps);

// Both take a room ID or an alias ("#name:server"), which is resolved to the room's ID first.
// Sends `text` under the transaction ID and writes the event ID and a newline to `out`.
void matrixSendMessage(const MatrixSyncClient& client, std::string_view room, std::string_view text,
                       std::string_view txnId, std::ostream& out);
// Fetches the room's latest `limit` events and writes one line per text message, oldest first.
void matrixGetMessages(const MatrixSyncClient& client, std::string_view room, int limit,
                       std::ostream& out);
// Writes one line per joined room, "<room>  <name>" or the bare room ID; names are asked
// through `names` (a client with the shorter time-out of name lookups).
void matrixListRoomsTo(const MatrixSyncClient& client, const MatrixSyncClient& names,
                       std::ostream& out);
// The room's name, or empty text when it cannot be fetched for any reason.
std::string matrixRoomName(const MatrixSyncClient& names, std::string_view room);

// The transaction ID of a send: the time as decimal nanoseconds since the Unix epoch.
std::string transactionId(std::chrono::system_clock::time_point now);

// "[HH:MM:SS] sender: body" (local time) for an m.room.message event whose content holds a
// text body (absent or null counts as empty); nothing for other events and for content that
// does not decode.
std::optional<std::string> messageLine(const TimelineEvent& event);

}  // namespace vorna::matrix

namespace vorna {

// Registration step of `matrix-send`, `matrix-read` and `matrix-rooms` (root-level commands).
void registerMatrixCommands(cli::Command& root);

}  // namespace vorna
