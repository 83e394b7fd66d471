#include "net/tls_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vorna::net {

namespace {

// The system store: the hashed folder where it exists, else the bundle (images may ship only
// one of them); OpenSSL's compiled-in places when neither does.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";
constexpr const char* kSystemCertFile = "/etc/ssl/certs/ca-certificates.crt";

constexpr const char* kGroups = "X25519:P-256:P-384:P-521";

std::string envOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A BIO over the socket that sends with MSG_NOSIGNAL, so that writing to a connection the
// peer has closed fails with EPIPE instead of killing the process.
struct SocketBio {
  int fd;
  bool eof = false;
};

SocketBio* socketOf(BIO* bio) { return static_cast<SocketBio*>(BIO_get_data(bio)); }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(socketOf(bio)->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n < 0 && wouldBlock()) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(socketOf(bio)->fd, buffer, static_cast<size_t>(size), 0);
  if (n == 0) socketOf(bio)->eof = true;
  if (n < 0 && wouldBlock()) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bioCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return socketOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bioDestroy(BIO* bio) {
  delete socketOf(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorna socket");
    if (m == nullptr) throw Error("SSL connect error: out of memory");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

std::string lastOpenSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  return reason != nullptr ? reason : "";
}

// Whether the folder holds certificates under their subject hash ("1a2b3c4d.0"), as OpenSSL's
// directory lookup finds them. Images that ship only the bundle may still have the folder.
bool isHashedFolder(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return false;
  bool hashed = false;
  while (!hashed) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    const size_t dot = name.find('.');
    hashed = dot == 8 && name.size() > 9 &&
             name.substr(0, 8).find_first_not_of("0123456789abcdef") == std::string_view::npos &&
             name.substr(9).find_first_not_of("0123456789") == std::string_view::npos;
  }
  ::closedir(dir);
  return hashed;
}

// Certificates looked up in a folder join the store while handshakes run. OpenSSL fills in a
// certificate's cached extensions the first time it is used (already while it checks that a
// certificate issued another), and handshakes of several threads against the same trusted
// certificate would race to do it: issuers are looked up one thread at a time.
int issuerWithExtensions(X509** issuer, X509_STORE_CTX* ctx, X509* subject) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const int found = X509_STORE_CTX_get1_issuer(issuer, ctx, subject);
  if (found > 0 && *issuer != nullptr) X509_check_purpose(*issuer, -1, 0);
  return found;
}

void loadTrust(SSL_CTX* ctx, const TrustStore& trust) {
  int ok;
  if (!trust.file.empty() || !trust.dir.empty()) {
    ok = SSL_CTX_load_verify_locations(ctx, trust.file.empty() ? nullptr : trust.file.c_str(),
                                       trust.dir.empty() ? nullptr : trust.dir.c_str());
  } else if (isHashedFolder(kSystemCertDir)) {
    // The system store through its hashed folder: a handshake reads only the certificates it
    // needs, where the bundle would parse every one of them first.
    ok = SSL_CTX_load_verify_dir(ctx, kSystemCertDir);
  } else {
    struct stat st {};
    ok = ::stat(kSystemCertFile, &st) == 0 && S_ISREG(st.st_mode)
             ? SSL_CTX_load_verify_file(ctx, kSystemCertFile)
             : SSL_CTX_set_default_verify_paths(ctx);
  }
  if (ok != 1) {
    std::string detail = lastOpenSslError();
    throw Error("error setting certificate verify locations: CAfile: " +
                (trust.file.empty() ? "none" : trust.file) +
                " CApath: " + (trust.dir.empty() ? "none" : trust.dir) +
                (detail.empty() ? "" : " (" + detail + ")"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_set_get_issuer(store, issuerWithExtensions);
  // The certificates loaded whole: fill their extensions in now, while the context is still
  // this thread's alone.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_check_purpose(cert, -1, 0);
    }
  }
}

SSL_CTX* newContext(const TrustStore& trust) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) throw Error("SSL connect error: " + lastOpenSslError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A peer that closes without close_notify ends a close-delimited body, as in other clients.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Groups in the order mainstream clients offer them. The hello carries a key share for the
  // first one only, and a local configuration that puts a larger NIST curve first makes every
  // handshake pay for it on both sides (X25519 costs a small fraction of P-384). Where X25519
  // is not available (a provider without it), the configured groups stay.
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) ERR_clear_error();
  try {
    loadTrust(ctx, trust);
  } catch (...) {
    SSL_CTX_free(ctx);
    throw;
  }
  return ctx;
}

// One context per trust store, built on first use and kept for the life of the process (never
// freed: OpenSSL's own exit handler may already have run when static objects are destroyed).
SSL_CTX* contextFor(const TrustStore& trust) {
  struct Cache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, SSL_CTX*> contexts;
  };
  static Cache* const cache = new Cache;
  std::lock_guard lock(cache->mu);
  auto key = std::make_pair(trust.file, trust.dir);
  auto found = cache->contexts.find(key);
  if (found != cache->contexts.end()) return found->second;
  SSL_CTX* ctx = newContext(trust);
  cache->contexts.emplace(std::move(key), ctx);
  return ctx;
}

bool isIpAddress(const std::string& host) {
  unsigned char address[16];
  return inet_pton(AF_INET, host.c_str(), address) == 1 ||
         inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

void releaseTlsThreadState() { OPENSSL_thread_stop(); }

TrustStore TrustStore::fromEnvironment() {
  return {envOrEmpty("SSL_CERT_FILE"), envOrEmpty("SSL_CERT_DIR")};
}

TlsChannel::TlsChannel(int fd, const std::string& hostName, const TrustStore& trust) {
  // "forge.example.org." is the same name as "forge.example.org"; certificates and SNI carry
  // the latter.
  std::string host = hostName;
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  SSL_CTX* ctx = contextFor(trust);
  BIO_METHOD* method = socketBioMethod();
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw Error("SSL connect error: " + lastOpenSslError());
  }
  BIO_set_data(bio, new SocketBio{fd});
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  bool named = !isIpAddress(host);
  bool ok = named ? SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                        SSL_set1_host(ssl_, host.c_str()) == 1
                  : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
  if (!ok) {
    SSL_free(ssl_);
    throw Error("SSL connect error: " + lastOpenSslError());
  }
  if (named) SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  SSL_set_connect_state(ssl_);
}

TlsChannel::~TlsChannel() {
  if (established_ && !failed_) (void)SSL_shutdown(ssl_);  // close_notify, if it can go now
  ERR_clear_error();
  SSL_free(ssl_);
}

IoWait TlsChannel::handshake() {
  ERR_clear_error();
  int rc = SSL_do_handshake(ssl_);
  if (rc == 1) {
    established_ = true;
    return IoWait::kNone;
  }
  int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_READ) return IoWait::kRead;
  if (error == SSL_ERROR_WANT_WRITE) return IoWait::kWrite;
  failed_ = true;
  long verify = SSL_get_verify_result(ssl_);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    throw Error(std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verify));
  }
  std::string detail = lastOpenSslError();
  if (detail.empty() && error == SSL_ERROR_SYSCALL) detail = "connection closed during handshake";
  throw Error("SSL connect error" + (detail.empty() ? "" : ": " + detail));
}

TlsChannel::Io TlsChannel::read(char* buffer, size_t size) {
  ERR_clear_error();
  return outcome(SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX))),
                 Direction::kRead);
}

TlsChannel::Io TlsChannel::write(const char* data, size_t size) {
  ERR_clear_error();
  return outcome(SSL_write(ssl_, data, static_cast<int>(std::min<size_t>(size, INT_MAX))),
                 Direction::kWrite);
}

TlsChannel::Io TlsChannel::outcome(int result, Direction direction) {
  if (result > 0) return {static_cast<size_t>(result), IoWait::kNone};
  const int error = SSL_get_error(ssl_, result);
  if (error == SSL_ERROR_WANT_READ) return {0, IoWait::kRead};
  if (error == SSL_ERROR_WANT_WRITE) return {0, IoWait::kWrite};
  // The peer's close_notify ends what is read; nothing can be written after it.
  if (error == SSL_ERROR_ZERO_RETURN && direction == Direction::kRead) return {0, IoWait::kNone};
  failed_ = true;
  ERR_clear_error();
  throw Error(direction == Direction::kRead ? "Failure when receiving data from the peer"
                                            : "Failure when sending data to the peer");
}

bool TlsChannel::stillIdle() {
  char byte;
  ERR_clear_error();
  int n = SSL_peek(ssl_, &byte, 1);
  if (n > 0) return false;
  int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_ZERO_RETURN) failed_ = true;
  return error == SSL_ERROR_WANT_READ;
}

}  // namespace vorna::net
