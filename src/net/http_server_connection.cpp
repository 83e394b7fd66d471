#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/text.h"
#include "net/http_server_state.h"
#include "sys/out_of_memory.h"

namespace vorna::net::detail {

namespace {

using std::chrono::milliseconds;

// How often a stream's clientGone() looks at the socket at most.
constexpr auto kStreamLookInterval = milliseconds(100);
constexpr size_t kReadSize = size_t{16} * 1024;
constexpr size_t kKeptBufferBytes = size_t{64} * 1024;
// Requests a connection is served in one turn of a worker before the other ready connections
// get theirs: a client that pipelines without end gets no more than its share.
constexpr int kRequestsPerTurn = 4;
// Bytes read from a connection in one turn (a large body arrives over several turns).
constexpr size_t kReadPerTurn = size_t{64} * 1024;

class ConnectionStream : public ResponseStream {
 public:
  ConnectionStream(ServerState& state, Connection& c, bool chunked)
      : state_(state), c_(c), chunked_(chunked) {}

  bool write(std::string_view piece) override {
    if (piece.empty()) return !clientGone();
    if (gone_) return false;
    // Blocked writes wait as long as the client takes, but not past a shutdown.
    WaitPolicy wait{std::nullopt, state_.stopFd};
    std::string prefix = chunked_ ? wire::chunkPrefix(piece.size()) : std::string();
    std::string_view parts[] = {prefix, piece, chunked_ ? wire::kChunkSuffix : ""};
    if (!c_.transport->write(parts, wait)) gone_ = true;
    return !gone_;
  }

  bool clientGone() override {
    if (gone_) return true;
    auto now = Clock::now();
    if (now - lastLook_ < kStreamLookInterval) return false;
    lastLook_ = now;
    pollfd p{c_.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) gone_ = true;
    return gone_;
  }

  bool shuttingDown() override { return state_.stopping.load(); }

  // One poll: the client hanging up or the server stopping ends it early.
  bool waitFor(milliseconds duration) override {
    if (gone_ || shuttingDown()) return false;
    const auto deadline = Clock::now() + duration;
    pollfd fds[2] = {{c_.fd(), POLLRDHUP, 0}, {state_.stopFd, POLLIN, 0}};
    while (true) {
      int n = ::poll(fds, 2, pollMillis(deadline - Clock::now()));
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        if (Clock::now() < deadline) continue;
        return true;
      }
      if (fds[0].revents != 0 || n < 0) gone_ = true;
      return false;
    }
  }

  void finish() {
    if (chunked_ && !gone_) {
      std::string_view last[] = {wire::kLastChunk};
      c_.transport->write(last, {std::nullopt, state_.stopFd});
    }
  }

 private:
  ServerState& state_;
  Connection& c_;
  bool chunked_;
  bool gone_ = false;
  Clock::time_point lastLook_{};
};

std::string statusText(int status) { return asciiLower(wire::reasonPhrase(status)) + "\n"; }

bool hasNoBody(int status) { return status < 200 || status == 204 || status == 304; }

bool asksToClose(const ServerResponse& reply) {
  return headerNameEquals(headerValue(reply.headers, "Connection"), "close");
}

// Whether bytes the client sent wait unread in the socket.
bool hasUnreadBytes(int fd) {
  int waiting = 0;
  return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

ServerRequest toServerRequest(wire::RequestHead& head, std::string body,
                              const std::string& remoteAddress) {
  ServerRequest r;
  r.method = std::move(head.method);
  r.target = std::move(head.target);
  size_t q = r.target.find('?');
  r.path = wire::percentDecode(std::string_view(r.target).substr(0, q), false);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.queryParams = wire::parseQuery(r.rawQuery);
  r.headers = wire::visibleHeaders(std::move(head.headers));
  r.body = std::move(body);
  r.remoteAddress = remoteAddress;
  return r;
}

}  // namespace

Next ServerState::onReady(Connection& c) {
  c.turnLeft = kRequestsPerTurn;
  if (std::exchange(c.yielded, false)) {
    // Its requests already buffered come first.
    Next next = serveBuffered(c);
    if (next != Next::kRearm || !c.pending.empty() || c.lingering || c.yielded) return next;
  }
  if (!c.pending.empty()) {
    Next next = onWritable(c);
    if (next != Next::kRearm || !c.pending.empty() || c.lingering) return next;
    // All is out: the requests that arrived meanwhile come first, then more is read.
    next = serveBuffered(c);
    if (next != Next::kRearm || !c.pending.empty() || c.lingering || c.yielded) return next;
  }
  return onReadable(c);
}

Next ServerState::onReadable(Connection& c) {
  char buf[kReadSize];
  size_t readThisTurn = 0;
  while (true) {
    bool drained = false;
    ssize_t n = c.transport->read(buf, sizeof buf, drained, workerWait());
    if (n == Transport::kWouldBlock) return Next::kRearm;
    if (n <= 0) return Next::kClose;
    if (c.lingering) {
      if (drained) return Next::kRearm;
      continue;
    }
    if (c.in.empty() && !c.head) c.requestStart = Clock::now();
    c.in.append(buf, static_cast<size_t>(n));
    readThisTurn += static_cast<size_t>(n);
    Next next = serveBuffered(c);
    // A reply the client has not taken yet stops the reading, and so does the end of the turn.
    if (next != Next::kRearm || !c.pending.empty() || c.yielded) return next;
    if (drained) return Next::kRearm;
    if (readThisTurn >= kReadPerTurn) {
      c.yielded = true;
      return Next::kRearm;
    }
  }
}

Next ServerState::onWritable(Connection& c) {
  std::string_view rest[] = {std::string_view(c.pending).substr(c.pendingSent)};
  ssize_t n = c.transport->send(rest);
  if (n < 0) return Next::kClose;
  c.pendingSent += static_cast<size_t>(n);
  if (c.pendingSent < c.pending.size()) return Next::kRearm;
  c.pending.clear();
  c.pendingSent = 0;
  if (c.pending.capacity() > kKeptBufferBytes) c.pending.shrink_to_fit();
  return finishReply(c);
}

Next ServerState::reply(Connection& c, std::span<const std::string_view> parts, Next next,
                        std::function<void()> afterSent) {
  // Nothing is pending here: no request is served while a reply is.
  c.afterSent = std::move(afterSent);
  c.afterDrain = next;
  ssize_t n = c.transport->send(parts);
  if (n < 0) return Next::kClose;  // closing runs afterSent
  auto skip = static_cast<size_t>(n);
  for (std::string_view part : parts) {
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    c.pending.append(part.substr(skip));
    skip = 0;
  }
  if (!c.pending.empty()) return Next::kRearm;
  return finishReply(c);
}

Next ServerState::finishReply(Connection& c) {
  if (std::function<void()> after = std::exchange(c.afterSent, nullptr)) {
    try {
      after();
    } catch (...) {
      // The answer is out; nothing is left to report a failure to.
    }
  }
  Next next = std::exchange(c.afterDrain, Next::kRearm);
  return next == Next::kLinger ? linger(c) : next;
}

// Answers every complete request in the buffer (pipelining), in order, until a reply has to
// wait for the client. Raw bytes of a body are dropped as they are decoded.
Next ServerState::serveBuffered(Connection& c) {
  const std::optional<size_t>& cap = options.maxBodyBytes;
  while (true) {
    if (!c.head) {
      if (c.turnLeft <= 0 && !c.in.empty()) {
        c.yielded = true;
        return Next::kRearm;
      }
      size_t end = wire::findHeadEnd(c.in.view(), c.searched);
      if (end == std::string::npos) {
        c.searched = c.in.size();
        return c.in.size() > wire::kMaxHeadBytes ? refuse(c, 431) : Next::kRearm;
      }
      if (end > wire::kMaxHeadBytes) return refuse(c, 431);
      wire::RequestHead head;
      if (int status = wire::parseRequestHead(c.in.view().substr(0, end), head)) {
        return refuse(c, status);
      }
      // The cap applies before any of the body is read.
      if (cap && head.contentLength && *head.contentLength > *cap) return refuse(c, 413);
      c.head = std::move(head);
      c.in.consume(end);
      c.searched = 0;
      c.chunks = {};
      c.body.clear();
      c.continueSent = false;
    }
    wire::RequestHead& head = *c.head;
    bool complete = false;
    if (head.chunked) {
      size_t used = 0;
      const wire::ChunkedReader::Status status = c.chunks.feed(c.in.view(), used, c.body, cap);
      c.in.consume(used);
      switch (status) {
        case wire::ChunkedReader::Status::kTooLarge:
          return refuse(c, 413);
        case wire::ChunkedReader::Status::kBad:
          return refuse(c, 400);
        case wire::ChunkedReader::Status::kNeedMore:
          break;
        case wire::ChunkedReader::Status::kDone:
          complete = true;
          break;
      }
    } else {
      const auto length = static_cast<size_t>(head.contentLength.value_or(0));
      if (c.in.size() >= length) {
        complete = true;
        c.in.take(length, c.body);
      }
    }
    if (!complete) {
      if (head.expectContinue && !c.continueSent) {
        c.continueSent = true;
        std::string_view interim[] = {"HTTP/1.1 100 Continue\r\n\r\n"};
        return reply(c, interim, Next::kRearm, nullptr);
      }
      return Next::kRearm;
    }
    int minor = head.minorVersion;
    bool keepAlive = head.keepAlive;
    ServerRequest request = toServerRequest(head, std::move(c.body), c.remoteAddress);
    c.head.reset();
    Next next = respond(c, request, minor, keepAlive, !c.in.empty());
    // Handed off, the connection belongs to its stream's thread (and may be gone already).
    if (next != Next::kRearm || !c.pending.empty() || c.lingering) return next;
    --c.turnLeft;
    if (c.in.empty()) {
      c.in.trim(kKeptBufferBytes);
      return Next::kRearm;
    }
    c.requestStart = Clock::now();
  }
}

Next ServerState::respond(Connection& c, const ServerRequest& request, int minorVersion,
                          bool keepAlive, bool unreadInput) {
  ServerResponse answer;
  try {
    answer = router.serve(request);
  } catch (...) {
    answer = ServerResponse::text(500, "internal server error\n");
  }
  const bool headOnly = request.method == "HEAD";
  if (answer.stream) {
    if (streams.fetch_add(1) < options.maxStreams) {
      return startStream(c, std::move(answer), minorVersion, headOnly);
    }
    streams.fetch_sub(1);
    answer = ServerResponse::text(503, "too many streams\n");
  }

  const bool serverCloses = stopping.load() || asksToClose(answer);
  const bool again = keepAlive && !serverCloses;
  wire::BodyFraming framing{wire::BodyFraming::Kind::kLength, answer.body.size()};
  if (hasNoBody(answer.status)) framing = {wire::BodyFraming::Kind::kNone, 0};
  auto connection = !again              ? wire::ConnectionHeader::kClose
                    : minorVersion == 0 ? wire::ConnectionHeader::kKeepAlive
                                        : wire::ConnectionHeader::kNone;
  c.out.clear();
  wire::appendResponseHead(c.out, answer.status, answer.headers, framing, connection);
  bool withBody = !headOnly && framing.kind == wire::BodyFraming::Kind::kLength;
  std::string_view parts[] = {c.out, withBody ? std::string_view(answer.body) : ""};
  Next next = Next::kRearm;
  if (!again) {
    // A client that did not ask to close may be sending more, and so may one that sent more
    // than was read: a close would reset the connection and could destroy the reply.
    next = keepAlive || unreadInput || hasUnreadBytes(c.fd()) ? Next::kLinger : Next::kClose;
  }
  return reply(c, parts, next, std::move(answer.afterSent));
}

Next ServerState::refuse(Connection& c, int status) {
  ServerResponse answer =
      ServerResponse::text(status, status == 413 ? options.bodyTooLargeText : statusText(status));
  c.out.clear();
  wire::appendResponseHead(c.out, status, answer.headers,
                           {wire::BodyFraming::Kind::kLength, answer.body.size()},
                           wire::ConnectionHeader::kClose);
  c.head.reset();
  std::string_view parts[] = {c.out, answer.body};
  return reply(c, parts, Next::kLinger, nullptr);
}

Next ServerState::linger(Connection& c) {
  if (stopping.load() || !c.transport->canLinger()) return Next::kClose;
  ::shutdown(c.fd(), SHUT_WR);
  c.lingering = true;
  c.in.clear();
  c.in.trim(0);
  c.head.reset();
  return Next::kRearm;
}

Next ServerState::startStream(Connection& c, ServerResponse answer, int minorVersion,
                              bool headOnly) {
  // A stream ends its connection; HTTP/1.0 clients get the bare body up to the close.
  const bool chunked = minorVersion == 1;
  std::string head;
  wire::appendResponseHead(
      head, answer.status, answer.headers,
      {chunked ? wire::BodyFraming::Kind::kChunked : wire::BodyFraming::Kind::kUntilClose, 0},
      wire::ConnectionHeader::kClose);
  if (headOnly) {
    streams.fetch_sub(1);
    std::string_view parts[] = {head};
    return reply(c, parts, Next::kClose, nullptr);
  }
  // The stream's thread writes the head too: a client that does not read holds only it.
  auto run = [chunked, head = std::move(head), stream = std::move(answer.stream)](
                 ServerState& st, Connection& conn) {
    ConnectionStream out(st, conn, chunked);
    std::string_view parts[] = {head};
    if (conn.transport->write(parts, {std::nullopt, st.stopFd})) {
      try {
        stream(out);
      } catch (...) {
        // Nothing more can be reported once the headers are out; the stream just ends.
      }
      out.finish();
    }
    st.closeConnection(conn);
    st.streams.fetch_sub(1);
  };
  // The connection leaves the workers for a thread of its own.
  leaveEpoll();
  try {
    std::thread([self = shared_from_this(), &c, run]() mutable {
      sys::guardThread("an HTTP stream", [&] {
        blockSigpipe();
        run(*self, c);
      });
    }).detach();
  } catch (const std::exception&) {
    run(*this, c);  // no thread to be had: this worker serves the stream
  }
  return Next::kHandedOff;
}

}  // namespace vorna::net::detail
