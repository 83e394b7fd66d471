/*
 * Follows a session log and streams it to an HTTP client as server-sent events. tailThoughts reads
 * the file in chunks and hands them to a ThoughtsLineReader, which joins them into lines, strips
 * terminal codes, and passes lines that are valid JSON objects to formatThoughtEvent. That
 * function checks the parsed record but copies `content` from the source text through rawMember.
 * The scanning helpers do no validation, so they may run only on text that has already parsed.
 * Output keys are written by hand in alphabetical order, an order that edits must keep.
 */
#include "agent/thoughts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "net/http_server.h"

namespace vorna {
namespace {

constexpr size_t kReadChunk = 4096;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Skips white space from `pos`.
size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
    ++pos;
  }
  return pos;
}

// The end of the string token that starts at `pos` (one past its closing quote).
size_t skipString(std::string_view text, size_t pos) {
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      // Steps over the escaped character, so an escaped quote does not end the token: for "a\"b",
      // six characters with its quotes, the result is `pos` + 6.
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `pos`; the text is known to be valid JSON.
size_t skipValue(std::string_view text, size_t pos) {
  if (text[pos] == '"') return skipString(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    // One counter serves both bracket kinds because valid JSON nests them properly. Strings are
    // skipped whole, so the bracket inside ["]"] is not counted.
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = skipString(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return pos + 1;
      }
      ++pos;
    }
    return pos;
  }
  // A number, true, false or null has no closing mark of its own and runs up to a delimiter or
  // white space.
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' &&
         text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r') {
    ++pos;
  }
  return pos;
}

// The member `key` of a valid JSON object text, exactly as written (the last one when the
// key repeats); nullopt when absent.
std::optional<std::string_view> rawMember(std::string_view object, std::string_view key) {
  // The result is a view into `object`, so the caller must keep that text alive while using it.
  std::optional<std::string_view> found;
  size_t pos = skipSpace(object, 0);
  if (pos >= object.size() || object[pos] != '{') return found;
  pos = skipSpace(object, pos + 1);
  while (pos < object.size() && object[pos] == '"') {
    const size_t keyEnd = skipString(object, pos);
    // Drops both quotes: in {"a":1} the key starts at 1 and ends at 4, which leaves one character
    // from position 2.
    std::string_view rawKey = object.substr(pos + 1, keyEnd - pos - 2);
    bool matches = rawKey == key;
    if (!matches && rawKey.find('\\') != std::string_view::npos) {
      matches = parseJson(object.substr(pos, keyEnd - pos)).get<std::string>() == key;
    }
    pos = skipSpace(object, keyEnd);
    pos = skipSpace(object, pos + 1);  // ':'
    const size_t valueEnd = skipValue(object, pos);
    if (matches) found = object.substr(pos, valueEnd - pos);
    pos = skipSpace(object, valueEnd);
    if (pos < object.size() && object[pos] == ',') pos = skipSpace(object, pos + 1);
  }
  return found;
}

// Whether a member is absent, null or of the given kind; otherwise the record does not decode.
bool typeFits(const JsonMap& object, const char* key, JsonMap::value_t kind) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() || it->type() == kind ||
         (kind == JsonMap::value_t::boolean && it->is_boolean());
}

// A member kept as raw JSON, in compact form; null when absent.
std::string compactMember(std::string_view object, std::string_view key) {
  auto raw = rawMember(object, key);
  if (!raw) return "null";
  return compactJson(*raw);
}

}  // namespace

std::string sessionLogPath(std::string_view slot) {
  return "/tmp/claude-" + std::string(slot) + ".log";
}

std::string stripANSI(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  const size_t n = line.size();
  for (size_t i = 0; i < n; ++i) {
    const char c = line[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out += c;
      continue;
    }
    // An escape character at the very end has nothing to introduce and is dropped alone; followed
    // by anything but '[', it is dropped with that one character.
    if (i + 1 >= n) break;
    if (line[i + 1] != '[') {
      ++i;
      continue;
    }
    i += 2;
    // Allows one private marker, as in ESC[?25l, before the digits and semicolons. For
    // ESC[1;31mred, the scan stops on 'm' and "red" is kept.
    if (i < n && (line[i] == '<' || line[i] == '=' || line[i] == '>' || line[i] == '?')) ++i;
    while (i < n && (isDigit(line[i]) || line[i] == ';')) ++i;
    // `i` now sits on the final byte, which the loop's increment drops.
  }
  return out;
}

std::string formatThoughtEvent(std::string_view record) {
  using Kind = JsonMap::value_t;
  JsonMap value;
  try {
    value = parseJson(record);
  } catch (const Error&) {
    return {};
  }
  if (!value.is_object()) return {};
  // A wrong type in any of these members rejects the record, even when its kind of event would not
  // use that member.
  for (const char* key : {"type", "subtype", "tool_use_id", "result", "session_id"}) {
    if (!typeFits(value, key, Kind::string)) return {};
  }
  if (!typeFits(value, "is_error", Kind::boolean) || !typeFits(value, "message", Kind::object)) {
    return {};
  }
  auto message = value.find("message");
  const bool hasMessage = message != value.end() && message->is_object();
  if (hasMessage && !typeFits(*message, "role", Kind::string)) return {};

  const std::string type = jsonStringField(value, "type");
  if (type == "assistant" || type == "user") {
    if (!hasMessage) return {};
    // hasMessage has shown that the member exists, so the optional can be dereferenced below.
    // `type` needs no quoting there, being one of two fixed words.
    auto rawMessage = rawMember(record, "message");
    return "{\"content\":" + compactMember(*rawMessage, "content") + ",\"kind\":\"" + type + "\"}";
  }
  // Here `content` is taken from the record itself, not from a message. A missing is_error becomes
  // false and a missing content becomes null.
  if (type == "tool") {
    auto isError = value.find("is_error");
    const bool error = isError != value.end() && isError->is_boolean() && isError->get<bool>();
    return "{\"content\":" + compactMember(record, "content") +
           ",\"is_error\":" + (error ? "true" : "false") +
           ",\"kind\":\"tool_result\",\"tool_use_id\":" +
           jsonQuote(jsonStringField(value, "tool_use_id")) + "}";
  }
  if (type == "result") {
    return "{\"kind\":\"result\",\"result\":" + jsonQuote(jsonStringField(value, "result")) +
           ",\"subtype\":" + jsonQuote(jsonStringField(value, "subtype")) + "}";
  }
  if (type == "system" && jsonStringField(value, "subtype") == "init") {
    return "{\"kind\":\"init\",\"session_id\":" + jsonQuote(jsonStringField(value, "session_id")) +
           "}";
  }
  return {};
}

void ThoughtsLineReader::feed(std::string_view bytes, std::string& blocks) {
  size_t start = 0;
  for (size_t nl = bytes.find('\n'); nl != std::string_view::npos; nl = bytes.find('\n', start)) {
    std::string_view piece = bytes.substr(start, nl - start);
    start = nl + 1;
    // This newline ends the overlong line: its tail is skipped and the flag cleared, so the next
    // line is handled normally.
    if (std::exchange(overlong_, false)) continue;
    std::string line;
    if (partial_.empty()) {
      line = stripANSI(piece);
    } else {
      partial_.append(piece);
      line = stripANSI(partial_);
      partial_.clear();
    }
    // Cheap tests come first, so plain text in the log is dropped without a parse. A line that
    // passes meets rawMember's need for valid JSON.
    if (line.empty() || line[0] != '{' || !JsonMap::accept(line)) continue;
    std::string event = formatThoughtEvent(line);
    if (event.empty()) continue;
    blocks += "data: ";
    blocks += event;
    blocks += "\n\n";
  }
  // No newline has come since the line was given up, so these bytes still belong to it.
  if (overlong_) return;
  partial_.append(bytes.substr(start));
  if (partial_.size() > kMaxLineBytes) {
    overlong_ = true;
    partial_.clear();
    // clear() alone would keep the large buffer allocated.
    partial_.shrink_to_fit();
  }
}

void tailThoughts(net::ResponseStream& stream, const std::string& path,
                  const ThoughtsTiming& timing) {
  using Clock = std::chrono::steady_clock;
  int fd;
  while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
    // Lines that start with a colon are comments in the event stream, which clients ignore. A
    // failed write or wait ends the stream.
    if (!stream.write(": waiting for session\n\n")) return;
    if (!stream.waitFor(timing.waitRetry)) return;
  }
  // Closes the file on each of the returns below.
  struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
  } closer{fd};
  if (!stream.write(": connected\n\n")) return;

  ThoughtsLineReader reader;
  char buffer[kReadChunk];
  std::string blocks;
  // Due at once, so the existing log is sent without waiting for a poll interval.
  auto nextPoll = Clock::now();
  auto nextKeepAlive = nextPoll + timing.keepAlive;
  for (;;) {
    const auto now = Clock::now();
    if (now >= nextKeepAlive) {
      if (!stream.write(": \n\n")) return;
      nextKeepAlive += timing.keepAlive;
    }
    if (now >= nextPoll) {
      // To the end of the file a piece at a time: each is sent (and taken by the client)
      // before the next is read, and a stop ends it between two pieces.
      ssize_t got;
      // At the end of the file read returns 0 and the offset stays put, so the next poll picks up
      // only what was appended since.
      while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
        reader.feed(std::string_view(buffer, static_cast<size_t>(got)), blocks);
        if (blocks.size() < kThoughtsPieceBytes) continue;
        // A long backlog can keep this loop away from waitFor, so a shutdown has to be noticed
        // here.
        if (stream.shuttingDown() || !stream.write(blocks)) return;
        blocks.clear();
        if (blocks.capacity() > 4 * kThoughtsPieceBytes) blocks.shrink_to_fit();
      }
      if (!blocks.empty()) {
        if (!stream.write(blocks)) return;
        blocks.clear();
        // Keeps one huge event from holding its memory for the rest of the stream; the threshold
        // is 256 KiB.
        if (blocks.capacity() > 4 * kThoughtsPieceBytes) blocks.shrink_to_fit();
      }
      nextPoll += timing.poll;
      // Missed polls are skipped, not made up: with a 100 ms interval, a poll due at 1000 but run
      // at 1250 is followed by one at 1350.
      if (nextPoll <= now) nextPoll = now + timing.poll;
    }
    // Rounding up turns a remainder of 0.4 ms into 1 ms; rounding down would give 0 and spin until
    // the deadline. The difference is negative when reading overran it, hence the clamp below.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(nextPoll, nextKeepAlive) - Clock::now());
    if (!stream.waitFor(std::max(wait, std::chrono::milliseconds(0)))) return;
  }
}

}  // namespace vorna
