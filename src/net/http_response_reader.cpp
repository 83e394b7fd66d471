#include "net/http_response_reader.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.h"

namespace vorna::net {

namespace {

constexpr const char* kNothing = "Server returned nothing (no headers, no data)";
constexpr const char* kWeird = "Weird server reply";
constexpr const char* kPartial = "Transferred a partial file";
constexpr const char* kReceiveFailure = "Failure when receiving data from the peer";

constexpr size_t kMaxHead = 1 << 20;      // status and header lines of all heads together
constexpr size_t kMaxReserve = 16 << 20;  // what a Content-Length may make us allocate ahead

// The result points into the argument's storage, so that must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f with each comma-separated, trimmed element of every header named `name`.
template <typename F>
void forEachElement(const std::vector<HttpHeader>& headers, std::string_view name, F f) {
  for (const HttpHeader& h : headers) {
    if (!headerNameEquals(h.name, name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      // With no comma left, find gives npos; min turns it into the remaining length, so comma + 1
      // below cannot wrap. "gzip, chunked" yields "gzip", then "chunked".
      size_t comma = std::min(rest.find(','), rest.size());
      std::string_view element = trim(rest.substr(0, comma));
      if (!element.empty()) f(element);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
}

// Compares whole elements ignoring case, so "Keep-Alive" matches "keep-alive".
bool hasElement(const std::vector<HttpHeader>& headers, std::string_view name,
                std::string_view token) {
  bool found = false;
  forEachElement(headers, name, [&](std::string_view e) { found |= headerNameEquals(e, token); });
  return found;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Buffered reading from the connection.
class Reader {
 public:
  Reader(ByteSource& connection, const Deadline& deadline, size_t maxBody)
      : connection_(connection), deadline_(deadline), maxBody_(maxBody) {}

  // The next line without its ending (LF or CRLF); nullopt when the stream ends first.
  std::optional<std::string> line() {
    for (;;) {
      size_t end = buffer_.find('\n', pos_);
      if (end != std::string::npos) {
        std::string out = buffer_.substr(pos_, end - pos_);
        pos_ = end + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
      // Limits a line whose end has not come yet; without it a peer that sends no LF would grow
      // the buffer without end.
      if (buffer_.size() - pos_ > kMaxHead) throw Error(kWeird);
      if (!fill()) return std::nullopt;
    }
  }

  // Appends the next n bytes to out; false when the stream ends first.
  bool take(size_t n, std::string& out) {
    // Checked before reading, so a length that is too large fails at once instead of after a long
    // transfer.
    checkBodySize(out.size(), n);
    size_t buffered = std::min(n, buffer_.size() - pos_);
    out.append(buffer_, pos_, buffered);
    pos_ += buffered;
    n -= buffered;
    out.reserve(out.size() + std::min(n, kMaxReserve));
    char chunk[16384];
    while (n > 0) {
      // Here the buffer is used up, so reading past it keeps the bytes in order. Asking for at
      // most n leaves whatever follows the body on the connection.
      size_t got = connection_.receive(chunk, std::min(n, sizeof chunk), deadline_);
      if (got == 0) return false;
      out.append(chunk, got);
      n -= got;
    }
    return true;
  }

  // Appends everything up to the end of the stream to out.
  void takeRest(std::string& out) {
    checkBodySize(out.size(), buffer_.size() - pos_);
    out.append(buffer_, pos_);
    pos_ = buffer_.size();
    char chunk[16384];
    while (size_t got = connection_.receive(chunk, sizeof chunk, deadline_)) {
      // The total is not known ahead, so each piece is checked before it is added.
      checkBodySize(out.size(), got);
      out.append(chunk, got);
    }
  }

  // Sees only buffered bytes, not those still waiting on the connection.
  bool drained() const { return pos_ == buffer_.size(); }

  // Throws once a body of `have` bytes would grow past the limit by `more`.
  void checkBodySize(size_t have, size_t more) const {
    // Subtracts instead of adding, since have + more could wrap. With a limit of 100, have 90 and
    // more 20, 90 > 80 throws.
    if (more > maxBody_ || have > maxBody_ - more) {
      throw Error("Exceeded the maximum allowed response size (" + std::to_string(maxBody_) +
                  " bytes)");
    }
  }

 private:
  bool fill() {
    // Drops the consumed bytes so the buffer holds only unread ones. Lines already returned are
    // copies and stay valid.
    if (pos_ > 0) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char chunk[16384];
    size_t got = connection_.receive(chunk, sizeof chunk, deadline_);
    buffer_.append(chunk, got);
    return got > 0;
  }

  ByteSource& connection_;
  const Deadline& deadline_;
  size_t maxBody_;
  std::string buffer_;
  size_t pos_ = 0;
};

struct Head {
  int status = 0;
  int minorVersion = 1;
  std::vector<HttpHeader> headers;
};

// `headBytes` counts the bytes of every head of the response so far.
Head readHead(Reader& reader, size_t receivedBefore, const ByteSource& connection,
              size_t& headBytes) {
  Head head;
  std::optional<std::string> statusLine = reader.line();
  if (!statusLine) {
    // The count covers the connection's whole life, so only the comparison with its value at the
    // start tells a peer that sent nothing from one that broke off within the status line.
    throw Error(connection.receivedBytes() == receivedBefore ? kNothing : kReceiveFailure);
  }
  // "HTTP/1.x NNN reason", the reason optional.
  const std::string& s = *statusLine;
  // The shortest line accepted is like "HTTP/1.1 200": minor version at index 7, space at 8,
  // status at 9 to 11. The size test must come first, as the others index into the line.
  if (s.size() < 12 || !s.starts_with("HTTP/1.") || !allDigits(s.substr(7, 1)) || s[8] != ' ' ||
      !allDigits(s.substr(9, 3)) || (s.size() > 12 && s[12] != ' ')) {
    throw Error(kWeird);
  }
  head.minorVersion = s[7] - '0';
  head.status = std::stoi(s.substr(9, 3));
  if (head.status < 100) throw Error(kWeird);
  headBytes += s.size();
  for (;;) {
    std::optional<std::string> line = reader.line();
    if (!line) throw Error(kReceiveFailure);
    if (line->empty()) return head;
    headBytes += line->size();
    if (headBytes > kMaxHead) throw Error(kWeird);
    if (line->front() == ' ' || line->front() == '\t') {  // obsolete line folding
      // A continuation before any header has nothing to extend and is dropped. Otherwise "X: a"
      // followed by "  b" becomes "a b".
      if (!head.headers.empty()) {
        head.headers.back().value += ' ';
        head.headers.back().value += trim(*line);
      }
      continue;
    }
    size_t colon = line->find(':');
    if (colon == std::string::npos) continue;  // not a header; ignored as curl does
    std::string_view text = *line;
    // Splitting at the first colon keeps later ones in the value: "Location: a:80" gives "a:80".
    head.headers.push_back(
        {std::string(trim(text.substr(0, colon))), std::string(trim(text.substr(colon + 1)))});
  }
}

// The body length the headers announce, or nullopt when none does.
std::optional<size_t> contentLength(const std::vector<HttpHeader>& headers) {
  std::optional<size_t> length;
  forEachElement(headers, "Content-Length", [&](std::string_view value) {
    // Eighteen digits fit in 64 bits, so stoull cannot overflow. The digit test also refuses a
    // sign, which stoull would accept.
    if (!allDigits(value) || value.size() > 18) throw Error(kWeird);
    size_t n = std::stoull(std::string(value));
    // Repeated equal lengths such as "5, 5" pass; 5 and 6 together leave the body's end unclear
    // and are refused.
    if (length && *length != n) throw Error(kWeird);
    length = n;
  });
  return length;
}

void readChunked(Reader& reader, std::string& body) {
  for (;;) {
    std::optional<std::string> sizeLine = reader.line();
    if (!sizeLine) throw Error(kPartial);
    std::string_view digits = trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return hexValue(c) >= 0; })) {
      throw Error(kWeird);
    }
    size_t size = std::stoull(std::string(digits), nullptr, 16);
    if (size == 0) break;
    if (!reader.take(size, body)) throw Error(kPartial);
    std::optional<std::string> end = reader.line();
    if (!end) throw Error(kPartial);
    if (!end->empty()) throw Error(kWeird);
  }
  // Trailer fields, up to the empty line; they are not kept, and not read without end.
  size_t trailerBytes = 0;
  for (std::optional<std::string> line = reader.line(); line && !line->empty();
       line = reader.line()) {
    trailerBytes += line->size();
    if (trailerBytes > kMaxHead) throw Error(kWeird);
  }
}

}  // namespace

ReadResponse readResponse(ByteSource& connection, std::string_view method, const Deadline& deadline,
                          size_t maxBodyBytes) {
  // Must be noted before the first read, or an empty reply could not be recognised.
  const size_t receivedBefore = connection.receivedBytes();
  Reader reader(connection, deadline, maxBodyBytes);
  size_t headBytes = 0;
  Head head = readHead(reader, receivedBefore, connection, headBytes);
  // 101 is left out because it is the final answer: the connection changes protocol after it.
  for (int interim = 0; head.status >= 100 && head.status < 200 && head.status != 101; ++interim) {
    if (interim == kMaxInterimResponses) throw Error("Too many interim (1xx) responses");
    head = readHead(reader, receivedBefore, connection, headBytes);
  }
  ReadResponse out;
  out.response.status = head.status;
  out.response.headers = std::move(head.headers);
  const auto& headers = out.response.headers;
  // From HTTP/1.1 on, a connection persists unless "close" is given; HTTP/1.0 needs an explicit
  // "keep-alive".
  out.keepAlive = head.minorVersion >= 1 ? !hasElement(headers, "Connection", "close")
                                         : hasElement(headers, "Connection", "keep-alive");

  // These responses have no body whatever their headers announce. Reading one for a HEAD answer
  // with "Content-Length: 500" would wait for bytes that do not come.
  const bool bodiless = method == "HEAD" || head.status < 200 || head.status == 204 ||
                        head.status == 304 ||
                        (method == "CONNECT" && head.status >= 200 && head.status < 300);
  std::string coding;  // the last transfer coding applied, which frames the body
  // Each element overwrites the one before, so "gzip, chunked" leaves "chunked". Being tested
  // first, a coding takes precedence over Content-Length.
  forEachElement(headers, "Transfer-Encoding", [&](std::string_view e) { coding = e; });
  if (bodiless) {
    if (head.status == 101) out.keepAlive = false;
  } else if (!coding.empty()) {
    if (headerNameEquals(coding, "chunked")) {
      readChunked(reader, out.response.body);
    } else {
      // Without chunks or a length, only the end of the stream marks the body's end, which uses up
      // the connection.
      reader.takeRest(out.response.body);
      out.keepAlive = false;
    }
  } else if (std::optional<size_t> length = contentLength(headers)) {
    if (!reader.take(*length, out.response.body)) throw Error(kPartial);
  } else {
    reader.takeRest(out.response.body);
    out.keepAlive = false;
  }
  // Bytes beyond the response were never asked for; the connection is out of step.
  if (!reader.drained()) out.keepAlive = false;
  return out;
}

}  // namespace vorna::net
