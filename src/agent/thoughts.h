#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace vorna {

namespace net {
class ResponseStream;
}

// The session's log follows "/tmp/claude-<slot>.log".
std::string sessionLogPath(std::string_view slot);

// The line without carriage returns and terminal escape sequences.
std::string stripANSI(std::string_view line);

// The thoughts event of one session-log record (compact JSON, keys in alphabetical order),
// or empty text when the record is of no interest or cannot be decoded.
std::string formatThoughtEvent(std::string_view record);

// Assembles the bytes read from the session log into lines, holding back a partial last
// line until its newline arrives, and turns each complete line into its server-sent event
// block ("data: <event>\n\n"); lines that yield no event are dropped, and so is a line
// longer than kMaxLineBytes (no record is that long; the reader holds no more of it).
class ThoughtsLineReader {
 public:
  static constexpr size_t kMaxLineBytes = size_t{8} << 20;

  // Appends the blocks for every line completed by `bytes` to `blocks`.
  void feed(std::string_view bytes, std::string& blocks);

 private:
  std::string partial_;
  bool overlong_ = false;  // dropping the rest of a line that passed kMaxLineBytes
};

struct ThoughtsTiming {
  std::chrono::milliseconds waitRetry{2000};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds keepAlive{15000};
};

// Streams the session log at `path` as server-sent events until the client goes away (or
// the server stops): ": waiting for session" while the file cannot be opened, ": connected"
// once it is, then one "data" block per record of interest, from the start of the file, and
// ": " keep-alives. The log is read and rendered a piece at a time, each piece once the
// client has taken the one before, so a stream holds about kThoughtsPieceBytes whatever the
// log's size and the client's speed.
inline constexpr size_t kThoughtsPieceBytes = size_t{64} * 1024;
void tailThoughts(net::ResponseStream& stream, const std::string& path,
                  const ThoughtsTiming& timing = {});

}  // namespace vorna
