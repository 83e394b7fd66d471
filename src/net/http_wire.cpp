/*
 * Reads and writes the text form of HTTP/1.x: it finds and parses request heads, decodes chunked
 * bodies, splits query strings and builds response heads and chunk prefixes. findHeadEnd works on
 * a growing buffer, and the head it delimits suits parseRequestHead, which returns 0 or the status
 * to refuse with. ChunkedReader is the one piece that keeps state between calls, so that a body
 * can arrive in arbitrary slices. Everything works on memory alone, without touching a socket.
 */
#include "net/http_wire.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "base/text.h"

namespace vorna::net::wire {

namespace {

// Longest chunk-size line (with extensions) a chunked body may carry.
constexpr size_t kMaxChunkLine = 1024;

// Built at compile time. Lookups must go through unsigned char, or bytes above 127 would become
// negative indexes.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return kTokenChars[static_cast<unsigned char>(c)];
  });
}

// Field values: visible characters, blanks, tabs and bytes above ASCII; no other controls.
bool isFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

bool isTargetChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// Strips spaces and tabs only. A stray CR stays in the text, where isFieldValue refuses it.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Compares with a lower-case name made of letters and "-": OR-ing 0x20 folds exactly those
// (no other byte of a valid header name maps onto them).
bool isName(std::string_view name, std::string_view lowerName) {
  if (name.size() != lowerName.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != lowerName[i]) return false;
  }
  return true;
}

// The line starting at `pos` without its line end; npos in `next` while it is incomplete.
std::string_view lineAt(std::string_view data, size_t pos, size_t& next) {
  // A bare "\n" ends a line as well as "\r\n" does, and only one "\r" is removed, so "a\r\r\n"
  // still shows a CR to the checks that follow.
  size_t nl = data.find('\n', pos);
  if (nl == std::string_view::npos) {
    next = std::string_view::npos;
    return {};
  }
  next = nl + 1;
  std::string_view line = data.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool parseDecimal(std::string_view text, uint64_t& out) {
  // 18 digits stay below 10^18, which fits in 64 bits. from_chars takes no plus sign or blanks,
  // and the end check refuses trailing text, so "+5" and "5, 5" both fail.
  if (text.empty() || text.size() > 18) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "HTTP/1.1" -> 1; -1 for another well-formed version (505), -2 for anything else (400).
int minorVersionOf(std::string_view version) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // "HTTP/2.0" has the right shape and gives -1, while "HTTP/1.10" is nine characters long and
  // gives -2.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      !digit(version[5]) || !digit(version[7])) {
    return -2;
  }
  if (version[5] == '1' && (version[7] == '0' || version[7] == '1')) return version[7] - '0';
  return -1;
}

// "http://host:port/p?q" -> "/p?q"; other targets as they are. False for an absolute form
// that names no host.
bool toOriginForm(std::string_view target, std::string& out) {
  size_t sep = target.find("://");
  if (target.empty() || target.front() == '/' || sep == std::string_view::npos) {
    out.assign(target);
    return true;
  }
  std::string_view scheme = target.substr(0, sep);
  if (!equalsIgnoringCase(scheme, "http") && !equalsIgnoringCase(scheme, "https")) {
    out.assign(target);
    return true;
  }
  std::string_view rest = target.substr(sep + 3);
  size_t pathStart = rest.find_first_of("/?");
  if (pathStart == 0 || rest.empty()) return false;
  std::string_view path = pathStart == std::string_view::npos ? "" : rest.substr(pathStart);
  out.clear();
  if (path.empty() || path.front() == '?') out += '/';
  out.append(path);
  return true;
}

// Returns 0 or the status to refuse with. The line is split at the first two spaces, so a further
// space ends up in the version and makes it malformed. A bad method or target gives 400 even when
// the version alone would give 505.
int parseRequestLine(std::string_view line, RequestHead& out) {
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int minor = minorVersionOf(line.substr(sp2 + 1));
  if (!isToken(method) || target.empty() ||
      !std::all_of(target.begin(), target.end(), isTargetChar) || minor == -2) {
    return 400;
  }
  if (minor < 0) return 505;
  if (!toOriginForm(target, out.target)) return 400;
  out.method.assign(method);
  out.minorVersion = minor;
  return 0;
}

// What the framing headers say, checked once the whole head is read.
struct Framing {
  bool close = false, keepAlive = false, transferEncoding = false, chunked = false;
  int expectation = 0;  // 0 none, 1 100-continue, 417 anything else
  int hosts = 0;
};

int applyHeader(std::string_view name, std::string_view value, RequestHead& out, Framing& f) {
  if (isName(name, "content-length")) {
    uint64_t length = 0;
    if (!parseDecimal(value, length)) return 400;
    // A repeated length is accepted when it agrees (5 and 5) and refused when it differs (5 and
    // 6), because the end of the body would then be ambiguous.
    if (out.contentLength && *out.contentLength != length) return 400;
    out.contentLength = length;
  } else if (isName(name, "transfer-encoding")) {
    // A second Transfer-Encoding is refused even with the same value. A list such as "gzip,
    // chunked" does not match below and gives 501.
    if (f.transferEncoding) return 400;
    f.transferEncoding = true;
    if (!equalsIgnoringCase(value, "chunked")) return 501;
    f.chunked = true;
  } else if (isName(name, "connection")) {
    // The value is a comma-separated list. The flags are only ever set here, so several Connection
    // headers add up.
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view option = trimBlanks(value.substr(0, comma));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      if (equalsIgnoringCase(option, "close")) f.close = true;
      if (equalsIgnoringCase(option, "keep-alive")) f.keepAlive = true;
    }
  } else if (isName(name, "expect")) {
    // Only recorded, not returned, because whether it leads to a refusal depends on the protocol
    // version. With several Expect headers, the last one wins.
    f.expectation = equalsIgnoringCase(value, "100-continue") ? 1 : 417;
  } else if (isName(name, "host")) {
    ++f.hosts;
  }
  return 0;
}

}  // namespace

// Returns the offset just past the empty line that ends the head, or npos while it is incomplete.
// `from` is the number of bytes searched before, which spares rescanning them as the buffer grows.
size_t findHeadEnd(std::string_view data, size_t from) {
  // Line ends ahead of the request line are skipped; otherwise they would be taken for the end of
  // the head.
  size_t start = data.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return std::string_view::npos;
  // The empty line may straddle what was searched before.
  size_t pos = std::max(start, from >= 3 ? from - 3 : 0);
  while ((pos = data.find('\n', pos)) != std::string_view::npos) {
    if (pos + 1 < data.size() && data[pos + 1] == '\n') return pos + 2;
    if (pos + 2 < data.size() && data[pos + 1] == '\r' && data[pos + 2] == '\n') return pos + 3;
    ++pos;
  }
  return std::string_view::npos;
}

// Returns 0 or the status to refuse with. `out` is not cleared first, so it must be fresh: old
// headers would stay in the list, and an old contentLength would be compared with the new one.
// After a refusal it may be partly filled.
int parseRequestHead(std::string_view head, RequestHead& out) {
  size_t pos = head.find_first_not_of("\r\n");
  if (pos == std::string_view::npos) return 400;
  // A lone CR is no line end; the lines below must not hide one.
  size_t next = 0;
  std::string_view line = lineAt(head, pos, next);
  if (next == std::string_view::npos || line.find('\r') != std::string_view::npos) return 400;
  if (int status = parseRequestLine(line, out)) return status;

  Framing framing;
  while (true) {
    // lineAt takes the position by value, so `next` can serve as both the start and the result.
    line = lineAt(head, next, next);
    if (next == std::string_view::npos) return 400;
    if (line.empty()) break;
    size_t colon = line.find(':');
    // Folded lines (starting with a blank) and blanks before the colon are refused.
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return 400;
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (!isFieldValue(value)) return 400;
    std::string_view name = line.substr(0, colon);
    if (int status = applyHeader(name, value, out, framing)) return status;
    out.headers.push_back({std::string(name), std::string(value)});
  }
  // The two headers could put the end of the body in different places. This is tested after the
  // loop because they may come in either order.
  if (framing.transferEncoding && out.contentLength) return 400;
  out.chunked = framing.chunked;
  // HTTP/1.1 connections persist unless "close" is given, and HTTP/1.0 ones only with
  // "keep-alive". If both options appear, "close" wins.
  out.keepAlive = out.minorVersion == 1 ? !framing.close : framing.keepAlive && !framing.close;
  // An HTTP/1.0 message cannot be framed by a transfer coding: after it, nothing on the
  // connection can be trusted.
  if (out.minorVersion == 0 && framing.transferEncoding) out.keepAlive = false;
  // HTTP/1.0 clients know no interim replies: their expectations are ignored.
  if (out.minorVersion == 1 && framing.expectation == 417) return 417;
  out.expectContinue = out.minorVersion == 1 && framing.expectation == 1;
  // HTTP/1.1 needs exactly one Host header, while HTTP/1.0 may leave it out.
  if (framing.hosts > 1 || (out.minorVersion == 1 && framing.hosts == 0)) return 400;
  return 0;
}

// `used` is set to the bytes consumed, also when more are needed. The caller must drop those and
// offer the rest again with new data, since an unfinished line is not stored here. `body` is
// appended to and its size enters the limits, so the same string must be passed throughout one
// message.
ChunkedReader::Status ChunkedReader::feed(std::string_view data, size_t& used, std::string& body,
                                          std::optional<size_t> maxBytes) {
  used = 0;
  return step(data, used, body, maxBytes);
}

// Runs kSize, kData, kDataEnd and back to kSize for each chunk; a chunk of size 0 leads to
// kTrailer instead. A `break` leaves only the switch, so the loop carries on with the next part
// until data runs out, the body ends or a check fails.
ChunkedReader::Status ChunkedReader::step(std::string_view data, size_t& pos, std::string& body,
                                          std::optional<size_t> maxBytes) {
  while (true) {
    switch (part_) {
      case Part::kSize: {
        size_t next = 0;
        std::string_view line = lineAt(data, pos, next);
        const size_t seen = next == std::string_view::npos ? data.size() - pos : next - pos;
        // `seen` includes a line still incomplete, so an overlong one is refused without waiting
        // for its end. The allowance for all size lines together grows with the decoded body,
        // which bounds the overhead of many tiny chunks.
        if (seen > kMaxChunkLine ||
            lineBytes_ + seen > kMaxChunkLinesBytes + kChunkLineBytesPerByte * body.size()) {
          return Status::kBad;
        }
        if (next == std::string_view::npos) return Status::kNeedMore;
        // Added only once the line is complete; an unfinished line is offered again and would
        // otherwise count twice.
        lineBytes_ += seen;
        size_t digits = 0;
        uint64_t size = 0;
        for (; digits < line.size() && hexValue(line[digits]) >= 0; ++digits) {
          // At most 15 hex digits are taken, leading zeros included, so the size stays below 2^60
          // and cannot overflow.
          if (digits == 15) return Status::kBad;
          size = size * 16 + static_cast<uint64_t>(hexValue(line[digits]));
        }
        std::string_view rest = trimBlanks(line.substr(digits));
        // After the digits only blanks or a ";" extension may follow: "1a;x=1" is a chunk of 26
        // bytes, "1a x" is refused. The extension itself is ignored.
        if (digits == 0 || (!rest.empty() && rest.front() != ';') || !isFieldValue(rest)) {
          return Status::kBad;
        }
        pos = next;
        if (size == 0) {
          part_ = Part::kTrailer;
          break;
        }
        // Compares with the room left, as adding the sizes could overflow: with a limit of 10 and
        // 8 bytes held, 2 are left and a chunk of 3 is refused before its data is read. The min
        // makes the room 0 when the body already exceeds the limit.
        if (maxBytes && size > *maxBytes - std::min(*maxBytes, body.size())) {
          return Status::kTooLarge;
        }
        left_ = size;
        part_ = Part::kData;
        break;
      }
      case Part::kData: {
        // Takes what is there: with 10 bytes left and 4 available, 4 are appended and left_
        // becomes 6 for the next call.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, data.size() - pos));
        body.append(data.substr(pos, n));
        pos += n;
        left_ -= n;
        if (left_ > 0) return Status::kNeedMore;
        part_ = Part::kDataEnd;
        break;
      }
      case Part::kDataEnd: {
        std::string_view rest = data.substr(pos);
        // A lone "\r" may be the first half of "\r\n", so it stays unconsumed until the next byte
        // arrives.
        if (rest.empty() || rest == "\r") return Status::kNeedMore;
        if (rest.substr(0, 2) == "\r\n") {
          pos += 2;
        } else if (rest.front() == '\n') {
          pos += 1;
        } else {
          return Status::kBad;
        }
        part_ = Part::kSize;
        break;
      }
      case Part::kTrailer: {
        // Trailer fields are checked and dropped.
        size_t next = 0;
        std::string_view line = lineAt(data, pos, next);
        size_t seen = next == std::string_view::npos ? data.size() - pos : next - pos;
        // One limit covers all trailer lines together, including one still unfinished.
        if (trailerBytes_ + seen > kMaxHeadBytes) return Status::kBad;
        if (next == std::string_view::npos) return Status::kNeedMore;
        trailerBytes_ += seen;
        pos = next;
        // `pos` is already past the empty line, so bytes after it are left for whatever follows on
        // the connection.
        if (line.empty()) return Status::kDone;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
            !isFieldValue(trimBlanks(line.substr(colon + 1)))) {
          return Status::kBad;
        }
        break;
      }
    }
  }
}

std::string percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An incomplete or invalid escape is kept as written, so "100%" and "%zz" come out unchanged.
    // Decoding happens once: "%2541" gives "%41", not "A".
    if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Splits before decoding, so an encoded "%26" or "%3D" stays inside its name or value. "a=1&&b&=x"
// gives ("a","1"), ("b","") and ("","x"); repeated names are kept in order.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    params.emplace_back(percentDecode(part.substr(0, eq), true), percentDecode(value, true));
  }
  return params;
}

// Drops headers with empty values and sorts the rest by name, ignoring case. Headers of the same
// name keep their relative order in both branches.
std::vector<HttpHeader> visibleHeaders(std::vector<HttpHeader> headers) {
  std::erase_if(headers, [](const HttpHeader& h) { return h.value.empty(); });
  auto before = [](const HttpHeader& a, const HttpHeader& b) {
    return std::lexicographical_compare(
        a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
        [](char x, char y) { return asciiLower(x) < asciiLower(y); });
  };
  // A request carries a handful of headers: insertion sort needs no buffer.
  if (headers.size() > 32) {
    std::stable_sort(headers.begin(), headers.end(), before);
    return headers;
  }
  for (size_t i = 1; i < headers.size(); ++i) {
    // `before` is strict, so a header stops behind an equal name instead of passing it.
    for (size_t j = i; j > 0 && before(headers[j], headers[j - 1]); --j) {
      std::swap(headers[j], headers[j - 1]);
    }
  }
  return headers;
}

// An unknown status gives an empty phrase, and the status line then ends with the space after the
// number. The views point at string literals and stay valid.
std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Appends to `out` without clearing it, ending with the empty line, so a body can be appended
// directly after it.
void appendResponseHead(std::string& out, int status, const std::vector<HttpHeader>& headers,
                        BodyFraming framing, ConnectionHeader connection) {
  char number[24];
  out += "HTTP/1.1 ";
  out.append(number, std::to_chars(number, number + sizeof number, status).ptr);
  out += ' ';
  out += reasonPhrase(status);
  out += "\r\n";
  bool hasType = false;
  for (const auto& h : headers) {
    const std::string& n = h.name;
    // A line break in a name or value would start a new header line, so such headers are left out
    // without an error. The length, coding and connection headers are written below from the
    // arguments, and a second copy could contradict them.
    if (n.empty() || n.find_first_of("\r\n:") != std::string::npos ||
        h.value.find_first_of("\r\n") != std::string::npos || isName(n, "content-length") ||
        isName(n, "transfer-encoding") || isName(n, "connection")) {
      continue;
    }
    hasType = hasType || isName(n, "content-type");
    out += n;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  using Kind = BodyFraming::Kind;
  // A known length of 0 counts as no body and gets no default type, but "Content-Length: 0" is
  // still written.
  bool hasBody = framing.kind == Kind::kChunked || framing.kind == Kind::kUntilClose ||
                 (framing.kind == Kind::kLength && framing.length > 0);
  if (hasBody && !hasType) out += "Content-Type: text/plain\r\n";
  if (framing.kind == Kind::kLength) {
    out += "Content-Length: ";
    out.append(number, std::to_chars(number, number + sizeof number, framing.length).ptr);
    out += "\r\n";
  } else if (framing.kind == Kind::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (connection == ConnectionHeader::kClose) out += "Connection: close\r\n";
  if (connection == ConnectionHeader::kKeepAlive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

// The size is in hex: 26 gives "1a\r\n". The line end after the chunk's data is not included, and
// size 0 gives the "0\r\n" that opens the end of the body.
std::string chunkPrefix(size_t size) {
  char digits[24];
  std::string out(digits, std::to_chars(digits, digits + sizeof digits, size, 16).ptr);
  out += "\r\n";
  return out;
}

}  // namespace vorna::net::wire
