#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_header.h"

// The HTTP/1.1 wire format as the server reads and writes it: request heads, chunked bodies,
// percent-decoding and response heads. No I/O here.
namespace vorna::net::wire {

// A request head larger than this is refused (431) and the connection closed.
constexpr size_t kMaxHeadBytes = 64 * 1024;

struct RequestHead {
  std::string method;
  std::string target;               // origin form: an absolute-form target is reduced to it
  int minorVersion = 1;             // HTTP/1.<minor>
  std::vector<HttpHeader> headers;  // as sent, in arrival order, empty values included
  // After the reply, the connection may carry another request. An HTTP/1.0 request with
  // Transfer-Encoding is served and then the connection closed: its framing is suspect.
  bool keepAlive = true;
  bool chunked = false;         // Transfer-Encoding: chunked
  bool expectContinue = false;  // Expect: 100-continue
  std::optional<uint64_t> contentLength;
};

// Where a request head ends in `data`: the offset just past its empty line, or npos while it
// is incomplete. Empty lines before the request line belong to the head. `from` lets a caller
// that already searched a prefix skip it (pass the previous size of `data`).
size_t findHeadEnd(std::string_view data, size_t from = 0);

// Parses a complete head (as delimited by findHeadEnd). Returns 0 on success, otherwise the
// status to answer with (400, 417, 501, 505) before closing the connection. An HTTP/1.1
// request needs exactly one Host header, any request at most one.
int parseRequestHead(std::string_view head, RequestHead& out);

// Chunk-size lines (extensions included) of one body may take this many bytes together, plus
// kChunkLineBytesPerByte for every byte of body decoded so far: a body in small chunks is
// taken whatever its size, while extensions cannot make a body cost much more than its data.
// The trailer may take kMaxHeadBytes.
constexpr size_t kMaxChunkLinesBytes = 64 * 1024;
constexpr size_t kChunkLineBytesPerByte = 8;

// Reads a chunked body as it arrives, keeping nothing of the raw bytes: each feed() call is
// given what arrived after the bytes the previous calls used, decodes what it can and says
// how much of it it used (the caller drops that; a partial line stays for the next call).
// Chunk extensions are skipped, but a bare CR or other control byte in a chunk line, and a
// trailer line that is not a header field, make the body bad.
class ChunkedReader {
 public:
  enum class Status { kNeedMore, kDone, kBad, kTooLarge };

  // Appends newly decoded bytes to `body`; kTooLarge once it would pass `maxBytes`. At kDone,
  // `used` ends at the end of the trailer (what follows is the next request).
  Status feed(std::string_view data, size_t& used, std::string& body,
              std::optional<size_t> maxBytes);

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer };
  Status step(std::string_view data, size_t& pos, std::string& body,
              std::optional<size_t> maxBytes);

  Part part_ = Part::kSize;
  uint64_t left_ = 0;  // bytes of the current chunk still to come
  size_t lineBytes_ = 0;
  size_t trailerBytes_ = 0;
};

// Percent-decoding; with plusAsSpace (query strings) "+" stands for a blank. A "%" not
// followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text, bool plusAsSpace);

// "a=1&b=x+y" as decoded pairs in order; empty parts are skipped, a part without "=" has an
// empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query);

// The headers a handler sees: empty values dropped, sorted by name ignoring case (stable).
std::vector<HttpHeader> visibleHeaders(std::vector<HttpHeader> headers);

std::string_view reasonPhrase(int status);

enum class ConnectionHeader { kNone, kClose, kKeepAlive };

// How the body of a reply is delimited.
struct BodyFraming {
  enum class Kind {
    kLength,      // Content-Length
    kChunked,     // Transfer-Encoding: chunked
    kUntilClose,  // a stream to an HTTP/1.0 client: the end of the connection ends it
    kNone,        // 1xx, 204, 304: no body and no length
  };
  Kind kind = Kind::kLength;
  size_t length = 0;
};

// Appends the status line and headers of a reply (through the empty line). The handler's
// own framing headers (Content-Length, Transfer-Encoding, Connection) and any header holding
// a line break are left out; the framing and `connection` are written instead. A body
// without Content-Type is sent as text/plain.
void appendResponseHead(std::string& out, int status, const std::vector<HttpHeader>& headers,
                        BodyFraming framing, ConnectionHeader connection);

// One piece of a chunked body: "<hex size>\r\n" (the caller sends the data and "\r\n").
std::string chunkPrefix(size_t size);
inline constexpr std::string_view kChunkSuffix = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

}  // namespace vorna::net::wire
