/*
 * Checks the HTTP/1.1 wire functions by giving them literal bytes and comparing statuses, parsed
 * fields and written output. Tables of cases run in loops, where SCOPED_TRACE names the row that
 * failed. Request heads go through parsed(), which yields the status and the head in one call.
 * Chunked bodies go through feedInPieces(), which plays the part of the server's buffer, so that a
 * body can be read whole or in pieces.
 */
#include "net/http_wire.h"

#include <gtest/gtest.h>

namespace vorna::net::wire {
namespace {

TEST(HttpWireTest, FindsTheEndOfAHead) {
  struct Case {
    std::string data;
    size_t end;
  };
  const size_t npos = std::string::npos;
  // The end offset includes the empty line: 14 + 2 for the request line, 7 + 2 for Host and 2 for
  // the empty line make 27. Bare LF and CRLF may be mixed. Two empty lines alone are still no
  // head, because no request line has come.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
      {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
      {"GET / HTTP/1.1\r\nHost: x\n\r\n", 26},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22},  // empty lines before the request line
      {"\r\n\r\n", npos},
      {"GET / HTTP/1.1\r\nHost: x\r\n", npos},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(findHeadEnd(c.data), c.end);
  }
  // Searching on from an earlier size finds an empty line split across the two reads.
  std::string data = "GET / HTTP/1.1\r\nHost: x\r\n\r";
  // At this size, 26, the buffer ends in the CR of the empty line. A search from 26 must therefore
  // step back over bytes already seen: starting strictly at the new LF would miss the empty line
  // that ends at 27.
  size_t searched = data.size();
  data += "\nnext";
  EXPECT_EQ(findHeadEnd(data, searched), 27u);
}

RequestHead parsed(const std::string& head, int& status) {
  RequestHead out;
  status = parseRequestHead(head, out);
  return out;
}

TEST(HttpWireTest, ParsesARequestHead) {
  int status = -1;
  RequestHead h = parsed(
      "\r\nPOST /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length:  12 \r\nX-Empty:\r\n"
      "X-Tab:\tv\t\r\n\r\n",
      status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/a%20b?x=1");
  EXPECT_EQ(h.minorVersion, 1);
  EXPECT_EQ(h.contentLength, 12u);
  EXPECT_FALSE(h.chunked);
  EXPECT_TRUE(h.keepAlive);
  // ASSERT rather than EXPECT, because the indexes up to 3 below would run past the end if a
  // header were missing.
  ASSERT_EQ(h.headers.size(), 4u);
  EXPECT_EQ(h.headers[1].name, "Content-Length");
  EXPECT_EQ(h.headers[1].value, "12");
  EXPECT_EQ(h.headers[2].value, "");
  EXPECT_EQ(h.headers[3].value, "v");
}

TEST(HttpWireTest, ConnectionExpectationAndBodyFraming) {
  struct Case {
    std::string headers;
    std::string version;
    bool keepAlive, chunked, expectContinue;
  };
  // The default depends on the version: 1.1 keeps the connection unless close is among the listed
  // tokens, 1.0 closes it unless keep-alive is given. Tokens match in any case. A 1.0 request may
  // carry an unknown expectation, for which a 1.1 request gets 417.
  const Case cases[] = {
      {"", "1.1", true, false, false},
      {"Connection: close\r\n", "1.1", false, false, false},
      {"Connection: Upgrade, CLOSE\r\n", "1.1", false, false, false},
      {"", "1.0", false, false, false},
      {"Connection: keep-alive\r\n", "1.0", true, false, false},
      {"Transfer-Encoding: Chunked\r\n", "1.1", true, true, false},
      {"Expect: 100-Continue\r\n", "1.1", true, false, true},
      {"Expect: 100-continue\r\n", "1.0", false, false, false},  // 1.0 knows no interim replies
      {"Expect: something\r\n", "1.0", false, false, false},
      // HTTP/1.0 has no transfer codings: the connection ends after such a request.
      {"Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "1.0", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + " HTTP/" + c.version);
    int status = -1;
    RequestHead h =
        parsed("GET / HTTP/" + c.version + "\r\nHost: x\r\n" + c.headers + "\r\n", status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(h.keepAlive, c.keepAlive);
    EXPECT_EQ(h.chunked, c.chunked);
    EXPECT_EQ(h.expectContinue, c.expectContinue);
  }
}

TEST(HttpWireTest, RefusesMalformedHeads) {
  struct Case {
    std::string head;
    int status;
  };
  // The rows for 501 and 417 are HTTP/1.1 without Host, so those statuses have to win over the 400
  // for a missing Host. A wrong protocol name is a syntax error, 400, while an unsupported version
  // is 505. The 20-digit length is above the uint64_t maximum of 18446744073709551615 and must be
  // refused, not wrapped.
  const Case cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1 \r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\rX\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.2\r\n\r\n", 505},
      {"GET / HTTPS/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: b\x01\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 417},
      {"\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\nHost: a\r\nhost: a\r\n\r\n", 400},
      {"GET http:/// HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"GET http:// HTTP/1.1\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    int status = -1;
    parsed(c.head, status);
    EXPECT_EQ(status, c.status);
  }
  // The same length twice is one length.
  int status = -1;
  RequestHead h =
      parsed("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(h.contentLength, 3u);
}

TEST(HttpWireTest, AbsoluteFormTargetsAreReducedToThePathAndAnHttp10RequestNeedsNoHost) {
  struct Case {
    std::string head;
    std::string target;
  };
  // The schemes http and https match in any case, and what follows the authority becomes the
  // target: nothing at all gives "/", and "?q" gets the missing slash. Another scheme, such as
  // ftp, is left whole.
  const Case cases[] = {
      {"GET http://example.org/slots?x=1 HTTP/1.1\r\nHost: example.org\r\n\r\n", "/slots?x=1"},
      {"GET HTTPS://example.org:8080 HTTP/1.1\r\nHost: example.org\r\n\r\n", "/"},
      {"GET http://example.org?q HTTP/1.1\r\nHost: example.org\r\n\r\n", "/?q"},
      {"GET /healthz HTTP/1.0\r\n\r\n", "/healthz"},
      {"GET ftp://example.org/x HTTP/1.0\r\n\r\n", "ftp://example.org/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    int status = -1;
    RequestHead h = parsed(c.head, status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(h.target, c.target);
  }
}

// Feeds `wire` in pieces of `step` bytes, as it might arrive, into a buffer from which the
// bytes the reader used are dropped, as the server does; `left` is what stayed in it.
ChunkedReader::Status feedInPieces(const std::string& wire, size_t step, std::string& body,
                                   std::optional<size_t> cap, std::string& left) {
  // One reader serves all pieces, because it remembers between calls which part of the body it is
  // in and how much of the chunk is still to come.
  ChunkedReader reader;
  ChunkedReader::Status status = ChunkedReader::Status::kNeedMore;
  std::string buffer;
  // step must be above 0, or from would never advance. substr shortens the last piece by itself.
  for (size_t from = 0; from < wire.size(); from += step) {
    buffer += wire.substr(from, step);
    size_t used = 0;
    status = reader.feed(buffer, used, body, cap);
    // What feed() did not use has to be offered again together with the next piece; dropping it
    // would lose the start of a split line.
    buffer.erase(0, used);
    if (status != ChunkedReader::Status::kNeedMore) break;
    // Nothing but a partial line is kept.
    EXPECT_LE(buffer.size(), 1100u);
  }
  left = buffer;
  return status;
}

TEST(HttpWireTest, ReadsChunkedBodiesAsTheyArrive) {
  using S = ChunkedReader::Status;
  struct Case {
    std::string wire;
    S status;
    std::string body;
  };
  // The body keeps what was decoded before an error or a pause: "hel" of an unfinished chunk,
  // "abc" before a bad trailer. The first row fills the cap of 11 exactly and passes, while 5 + 7
  // = 12 goes over it. A size of 16 hex digits is bad rather than too large, although it exceeds
  // the cap as well.
  const Case cases[] = {
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nNEXT", S::kDone, "hello world"},
      {"A;name=value\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", S::kDone, "0123456789"},
      {"3\nabc\n0\n\n", S::kDone, "abc"},
      {"3 \r\nabc\r\n0\r\n\r\n", S::kDone, "abc"},
      {"5\r\nhel", S::kNeedMore, "hel"},
      {"0\r\n", S::kNeedMore, ""},
      {"x\r\n", S::kBad, ""},
      {"\r\n", S::kBad, ""},
      {"3\r\nabcX\r\n", S::kBad, "abc"},
      {"1000000000000000\r\n", S::kBad, ""},
      {"5\r\n12345\r\n7\r\n", S::kTooLarge, "12345"},     // the cap is 11: refused at the size
      {"3;a=\"x\ry\"\r\nabc\r\n0\r\n\r\n", S::kBad, ""},  // a bare CR in an extension
      {"3;a\x01\r\nabc\r\n0\r\n\r\n", S::kBad, ""},
      {"3\r\nabc\r\n0\r\nno colon\r\n\r\n", S::kBad, "abc"},
      {"3\r\nabc\r\n0\r\n folded: x\r\n\r\n", S::kBad, "abc"},
      {"3\r\nabc\r\n0\r\nX: a\x01\r\n\r\n", S::kBad, "abc"},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.wire.size(), size_t{1}}) {
      SCOPED_TRACE(c.wire + " in pieces of " + std::to_string(step));
      std::string body, left;
      EXPECT_EQ(feedInPieces(c.wire, step, body, 11, left), c.status);
      EXPECT_EQ(body, c.body);
      // Only the whole wire brings bytes after the body into the buffer. Byte by byte,
      // feedInPieces() stops at the last byte of the trailer, and NEXT is never fed.
      if (c.status == S::kDone && step > 1) {
        EXPECT_EQ(left, c.wire.ends_with("NEXT") ? "NEXT" : "");
      }
    }
  }
}

TEST(HttpWireTest, ChunkLinesOfOneBodyAreBoundedByTheirData) {
  // Extensions may not make a body cost much more than its data, however many chunks carry
  // them; small chunks are taken whatever the body's size.
  auto chunks = [](int count, const std::string& line, const std::string& data) {
    std::string wire;
    for (int i = 0; i < count; ++i) wire += line + "\r\n" + data + "\r\n";
    return wire + "0\r\n\r\n";
  };
  struct Case {
    std::string name, wire;
    ChunkedReader::Status status;
    size_t bodySize;
  };
  // The allowance is 65536 plus 8 per decoded byte. 100 lines of 1002 characters exceed 65536 +
  // 800, 60 of them do not. "1;a=b" with its CRLF takes 7 bytes against the 8 its data byte earns.
  // "1;abcdefgh" is refused only if line ends count: 30000 * 10 = 300000 would stay under 65536 +
  // 240000 = 305536, while 12 bytes a line make 360000.
  const Case cases[] = {
      {"1 KiB of extension per byte", chunks(100, "1;" + std::string(1000, 'e'), "x"),
       ChunkedReader::Status::kBad, 0},
      {"within the fixed allowance", chunks(60, "1;" + std::string(1000, 'e'), "x"),
       ChunkedReader::Status::kDone, 60},
      {"1 MiB in 32-byte chunks", chunks(32768, "20", std::string(32, 'y')),
       ChunkedReader::Status::kDone, 1 << 20},
      {"22 KB in 1-byte chunks", chunks(22000, "1", "x"), ChunkedReader::Status::kDone, 22000},
      {"short extensions on every byte", chunks(30000, "1;a=b", "x"), ChunkedReader::Status::kDone,
       30000},
      {"10 bytes of line per byte", chunks(30000, "1;abcdefgh", "x"), ChunkedReader::Status::kBad,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body, left;
    EXPECT_EQ(feedInPieces(c.wire, 4096, body, std::nullopt, left), c.status);
    if (c.status == ChunkedReader::Status::kDone) {
      EXPECT_EQ(body.size(), c.bodySize);
    }
  }
}

TEST(HttpWireTest, DecodesPathsAndQueries) {
  struct Case {
    std::string text;
    bool plusAsSpace;
    std::string decoded;
  };
  // With plusAsSpace a literal plus becomes a blank but a decoded %2B does not, so the replacement
  // cannot run on the decoded text.
  const Case cases[] = {
      {"/a%20b+c", false, "/a b+c"},
      {"a%2Bb+c", true, "a+b c"},
      {"%e2%82%AC", false, "\xe2\x82\xac"},
      {"100%", false, "100%"},
      {"%zz%4", false, "%zz%4"},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percentDecode(c.text, c.plusAsSpace), c.decoded);
  }
  // Splitting comes before decoding: %26 becomes "&" inside the value of b and starts no new pair.
  // The repeated a is kept as a second pair, and "=v" gives a pair with an empty name.
  EXPECT_EQ(parseQuery("a=1&&b=x+y%26z&flag&a=&=v"),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "1"}, {"b", "x y&z"}, {"flag", ""}, {"a", ""}, {"", "v"}}));
}

TEST(HttpWireTest, VisibleHeadersAreSortedIgnoringCaseWithoutEmptyValues) {
  std::vector<HttpHeader> headers = {
      {"x-b", "1"}, {"Accept", "a"}, {"X-Empty", ""}, {"X-B", "2"}, {"x-a", "3"}};
  // x-b and X-B are equal to the sort and must stay in arrival order, value 1 before 2; an
  // unstable sort could swap them.
  std::vector<HttpHeader> visible = visibleHeaders(headers);
  std::vector<std::string> flat;
  for (const auto& h : visible) flat.push_back(h.name + "=" + h.value);
  EXPECT_EQ(flat, (std::vector<std::string>{"Accept=a", "x-a=3", "x-b=1", "X-B=2"}));
}

TEST(HttpWireTest, WritesResponseHeads) {
  using K = BodyFraming::Kind;
  struct Case {
    std::string name;
    int status;
    std::vector<HttpHeader> headers;
    BodyFraming framing;
    ConnectionHeader connection;
    std::string head;
  };
  // The default type is added only where a body follows: length 5 and the open-ended stream get
  // it, length 0 and 204 do not. A header with an empty name is dropped like those with line
  // breaks. Status 299 has no reason phrase, but the blank after the code stays.
  const Case cases[] = {
      {"a body gets a type and a length",
       200,
       {{"X-A", "1"}},
       {K::kLength, 5},
       ConnectionHeader::kNone,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"an empty body keeps its own type and has length 0",
       404,
       {{"content-type", "application/json"}},
       {K::kLength, 0},
       ConnectionHeader::kClose,
       "HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {"the handler's framing and line breaks are dropped",
       202,
       {{"Content-Length", "99"},
        {"Transfer-Encoding", "gzip"},
        {"Connection", "close"},
        {"X-Split", "a\r\nInjected: yes"},
        {"Bad\nName", "v"},
        {"", "v"}},
       {K::kLength, 0},
       ConnectionHeader::kKeepAlive,
       "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"a stream",
       200,
       {{"Content-Type", "text/event-stream"}},
       {K::kChunked, 0},
       ConnectionHeader::kClose,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n"},
      {"a stream to an HTTP/1.0 client",
       200,
       {},
       {K::kUntilClose, 0},
       ConnectionHeader::kClose,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"},
      {"no content",
       204,
       {},
       {K::kNone, 0},
       ConnectionHeader::kNone,
       "HTTP/1.1 204 No Content\r\n\r\n"},
      {"an unknown status",
       299,
       {},
       {K::kLength, 0},
       ConnectionHeader::kNone,
       "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "kept|";
    appendResponseHead(out, c.status, c.headers, c.framing, c.connection);
    EXPECT_EQ(out, "kept|" + c.head);
  }
  // Sizes are written in lower-case hex without leading zeros: 26 = 1 * 16 + 10 gives "1a".
  EXPECT_EQ(chunkPrefix(26) + "|" + chunkPrefix(1), "1a\r\n|1\r\n");
}

}  // namespace
}  // namespace vorna::net::wire
