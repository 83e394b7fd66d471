// Client behaviour that depends on name resolution, dead addresses or the system trust store:
// each test runs in a network namespace of its own (see support/isolated_network.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "net/http_client.h"
#include "net/http_server.h"
#include "support/fake_http_server.h"
#include "support/isolated_network.h"
#include "support/test_tls.h"
#include "support/test_util.h"

namespace vorna::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::errorOf;
using testing::FakeHttpServer;
using testing::ScopedEnv;

// An address that takes no connection and never answers: a listener whose backlog is full
// drops every further SYN, so connecting hangs.
class DeadAddress {
 public:
  // The storage is large enough for either family, and a colon in `ip` selects IPv6. `length` must
  // be that of the chosen address type, since bind and connect both receive it.
  DeadAddress(const std::string& ip, int port) {
    sockaddr_storage addr{};
    socklen_t length = 0;
    if (ip.find(':') != std::string::npos) {
      auto& a = reinterpret_cast<sockaddr_in6&>(addr);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(addr);
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      length = sizeof a;
    }
    const auto* where = reinterpret_cast<const sockaddr*>(&addr);
    listener_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The order matters: the filler can connect only once the listener is listening. On Linux a
    // backlog of 0 still admits one connection; the filler takes that place, and as nothing ever
    // calls accept, the place is never freed.
    if (::bind(listener_, where, length) != 0 || ::listen(listener_, 0) != 0 ||
        ::connect(filler_, where, length) != 0) {
      throw std::runtime_error("cannot make a dead address at " + ip);
    }
  }
  ~DeadAddress() {
    ::close(filler_);
    ::close(listener_);
  }

 private:
  // Both sockets stay open as long as the object lives, so a test must keep it in scope until its
  // last request is done.
  int listener_ = -1;
  int filler_ = -1;
};

TEST(HttpClientNetworkTest, ANameWhoseResolverNeverAnswersTimesOut) {
  // The resolver's first wait of 5 seconds is already ten times the client's 500 ms, so a prompt
  // time-out has to come from the client's own deadline and not from the resolver giving up.
  if (!testing::insideIsolatedNetwork(
          {.resolvConf = "nameserver 127.0.0.1\noptions timeout:5 attempts:3\n"})) {
    return;
  }
  // The name server takes every query and answers none.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket has to be bound before the request goes out: with nothing on port 53, loopback
  // would report the port as unreachable and the lookup could fail at once instead of hanging.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string url = "http://forge.silent.test/api";
  EXPECT_EQ(errorOf([&] {
              HttpClient(milliseconds(500)).send({"GET", url});
            }),
            "Get \"" + url + "\": Timeout was reached");
  ::close(silent);
}

TEST(HttpClientNetworkTest, AnAddressThatNeverAnswersLeavesTimeForTheNextOnes) {
  // The addresses are added to the loopback device so that sockets can bind to them. nodad skips
  // duplicate address detection, which would otherwise leave the IPv6 address unusable for a
  // moment.
  if (!testing::insideIsolatedNetwork(
          {.hosts = "10.255.0.5 multi.test\n10.255.0.9 multi.test\n"
                    "2001:db8::5 dual.test\n127.0.0.1 dual.test\n",
           .commands = {"ip addr add 10.255.0.5/32 dev lo", "ip addr add 10.255.0.9/32 dev lo",
                        "ip addr add 2001:db8::5/128 dev lo nodad"}})) {
    return;
  }
  // Both names lead first to an address that never answers, then to a live one.
  Router router;
  router.fallback([](const ServerRequest&) { return ServerResponse::text(200, "live"); });
  HttpServerOptions options;
  // Bound to this one address, the live server leaves the same port free on 10.255.0.5. The URL
  // has a single port for both addresses of the name, so the dead listener needs that very number
  // and can be made only after start() has returned it.
  options.host = "10.255.0.9";
  HttpServer sameFamily(router, options);
  const int port = sameFamily.start();
  DeadAddress deadV4("10.255.0.5", port);
  FakeHttpServer otherFamily;
  otherFamily.on("GET", "/", FakeHttpServer::reply(200, "live"));
  // Takes the port of the live IPv4 server, so dual.test fails over from one family to the other,
  // where multi.test stays within IPv4.
  DeadAddress deadV6("2001:db8::5", otherFamily.port());

  for (const std::string& url : {"http://multi.test:" + std::to_string(port) + "/",
                                 "http://dual.test:" + std::to_string(otherFamily.port()) + "/"}) {
    SCOPED_TRACE(url);
    std::string body;
    // The 4 seconds cover all addresses together. A client that spent them all on the first one
    // would end in a time-out and never reach "live".
    EXPECT_EQ(errorOf([&] {
                body = HttpClient(seconds(4)).send({"GET", url}).body;
              }),
              "(no error)");
    EXPECT_EQ(body, "live");
  }
}

TEST(HttpClientNetworkTest, HttpsTrustsTheSystemBundleWithoutAHashedFolder) {
  // What follows writes into /etc/ssl/certs, so it must not run when this check fails. copy_file
  // without options also throws if the bundle is already there.
  if (!testing::insideIsolatedNetwork({.ownCertsFolder = true})) return;
  // The system store is the bundle alone, which holds the test CA.
  std::filesystem::copy_file(testing::testCertificates().caFile,
                             "/etc/ssl/certs/ca-certificates.crt");
  ScopedEnv noFile("SSL_CERT_FILE", ""), noDir("SSL_CERT_DIR", "");
  FakeHttpServer server(testing::Tls::kOn);
  server.on("GET", "/secure", FakeHttpServer::reply(200, "trusted"));
  EXPECT_EQ(HttpClient(seconds(10)).send({"GET", server.url() + "/secure"}).body, "trusted");
}

// "1a2b3c4d.0": the name the hashed folder gives a certificate.
std::string hashedName(const std::filesystem::path& pem) {
  FILE* file = std::fopen(pem.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot open " + pem.string());
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) throw std::runtime_error("no certificate in " + pem.string());
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

TEST(HttpClientNetworkTest, AHashedFolderTrustsOnlyTheNamesItHolds) {
  if (!testing::insideIsolatedNetwork({.ownCertsFolder = true})) return;
  const std::filesystem::path ca = testing::testCertificates().caFile;
  ScopedEnv noFile("SSL_CERT_FILE", ""), noDir("SSL_CERT_DIR", "");
  FakeHttpServer server(testing::Tls::kOn);
  server.on("GET", "/secure", FakeHttpServer::reply(200, "trusted"));
  const std::string url = server.url() + "/secure";
  // The folder holds the test CA under another certificate's hash: it is not found, and
  // nothing else is trusted in its place.
  std::filesystem::copy_file(ca, "/etc/ssl/certs/00000000.0");
  EXPECT_NE(errorOf([&] {
              HttpClient(seconds(10)).send({"GET", url});
            }).find("SSL certificate problem"),
            std::string::npos);
}

TEST(HttpClientNetworkTest, HttpsFindsTheCaInTheSystemHashedFolder) {
  if (!testing::insideIsolatedNetwork({.ownCertsFolder = true})) return;
  // Only the folder, no bundle: the CA is found under its hash when the handshake needs it.
  std::filesystem::copy_file(testing::testCertificates().caFile,
                             "/etc/ssl/certs/" + hashedName(testing::testCertificates().caFile));
  ScopedEnv noFile("SSL_CERT_FILE", ""), noDir("SSL_CERT_DIR", "");
  FakeHttpServer server(testing::Tls::kOn);
  server.on("GET", "/secure", FakeHttpServer::reply(200, "trusted"));
  std::string body;
  EXPECT_EQ(errorOf([&] {
              body = HttpClient(seconds(10)).send({"GET", server.url() + "/secure"}).body;
            }),
            "(no error)");
  EXPECT_EQ(body, "trusted");
}

TEST(HttpClientNetworkTest, AHostWithATrailingDotIsVerifiedWithoutIt) {
  if (!testing::insideIsolatedNetwork({.hosts = "127.0.0.1 localhost localhost.\n"})) return;
  // Set before the request because the client reads the trust settings from the environment on
  // each send, not when it is constructed.
  ScopedEnv ca("SSL_CERT_FILE", testing::testCertificates().caFile.string());
  FakeHttpServer server(testing::Tls::kOn);
  server.on("GET", "/secure", FakeHttpServer::reply(200, "trusted"));
  const std::string url = "https://localhost.:" + std::to_string(server.port()) + "/secure";
  std::string body;
  EXPECT_EQ(errorOf([&] { body = HttpClient(seconds(10)).send({"GET", url}).body; }), "(no error)");
  EXPECT_EQ(body, "trusted");
}

}  // namespace
}  // namespace vorna::net
