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
  std::string target;
  int minorVersion = 1;             // HTTP/1.<minor>
  std::vector<HttpHeader> headers;  // as sent, in arrival order, empty values included
  bool keepAlive = true;            // after the reply, the connection may carry another request
  bool chunked = false;             // Transfer-Encoding: chunked
  bool expectContinue = false;      // Expect: 100-continue
  std::optional<uint64_t> contentLength;
};

// Where a request head ends in `data`: the offset just past its empty line, or npos while it
// is incomplete. Empty lines before the request line belong to the head. `from` lets a caller
// that already searched a prefix skip it (pass the previous size of `data`).
size_t findHeadEnd(std::string_view data, size_t from = 0);

// Parses a complete head (as delimited by findHeadEnd). Returns 0 on success, otherwise the
// status to answer with (400, 417, 501, 505) before closing the connection.
int parseRequestHead(std::string_view head, RequestHead& out);

// Reads a chunked body as it arrives. The data given to each feed() call is the whole body
// received so far (starting at the first chunk-size line); what was decoded before is not
// looked at again.
class ChunkedReader {
 public:
  enum class Status { kNeedMore, kDone, kBad, kTooLarge };

  // Appends newly decoded bytes to `body`; kTooLarge once it would pass `maxBytes`.
  Status feed(std::string_view data, std::string& body, std::optional<size_t> maxBytes);
  // Bytes of `data` that belong to the body (chunks and trailer), once kDone.
  size_t consumed() const { return pos_; }

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer };
  Part part_ = Part::kSize;
  size_t pos_ = 0;
  uint64_t left_ = 0;  // bytes of the current chunk still to come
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
