#pragma once

#include <cstddef>
#include <string>

struct ssl_st;

namespace vorna::net {

// Where trusted CA certificates come from: SSL_CERT_FILE and/or SSL_CERT_DIR when set (as other
// TLS clients on Linux read them), otherwise the system store.
struct TrustStore {
  std::string file;
  std::string dir;

  static TrustStore fromEnvironment();
  bool operator==(const TrustStore&) const = default;
};

// Frees the calling thread's OpenSSL state (error queue, random generators); it is made again
// when needed. Called when an https exchange ends, so that a thread that exits soon after
// leaves nothing for its exit handlers, which may still be running while the process exits.
void releaseTlsThreadState();

// What a non-blocking operation waits for before it can go on.
enum class IoWait { kNone, kRead, kWrite };

// A TLS client session over a connected non-blocking socket: TLS 1.2 or later, the peer's
// certificate verified against the trust store and the host name (or IP address), SNI sent for
// names (both without a trailing dot). OpenSSL is set up on the first session; each trust store's
// context is built once. Writes never raise SIGPIPE. The socket stays the caller's.
class TlsChannel {
 public:
  struct Io {
    size_t bytes = 0;  // moved; 0 with kNone means the peer closed the stream
    IoWait wait = IoWait::kNone;
  };

  // Throws vorna::Error when the trust store cannot be loaded.
  TlsChannel(int fd, const std::string& host, const TrustStore& trust);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // One step of the handshake: kNone once it is complete. Throws vorna::Error naming the
  // problem ("SSL certificate problem: ...", "SSL connect error: ...").
  IoWait handshake();
  // Throw vorna::Error when the connection fails.
  Io read(char* buffer, size_t size);
  Io write(const char* data, size_t size);
  // For a socket that polls readable while idle: true when what arrived was only TLS
  // housekeeping (session tickets), false at close or on unexpected data.
  bool stillIdle();

 private:
  enum class Direction { kRead, kWrite };
  // What an SSL_read or SSL_write result means; throws on failure.
  Io outcome(int result, Direction direction);

  ssl_st* ssl_ = nullptr;
  bool established_ = false;
  bool failed_ = false;  // after a fatal error no close_notify may be sent
};

}  // namespace vorna::net
