#include "net/tls_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace vorna::net {
namespace {

// What a server saw of one handshake with the client.
struct ServerView {
  bool accepted = false;
  int group = 0;         // the key exchange group agreed on
  int serverHellos = 0;  // more than one: the client's key share was refused (HelloRetryRequest)
};

void countServerHellos(int writing, int /*version*/, int type, const void* data, size_t size,
                       SSL* /*ssl*/, void* arg) {
  if (writing == 1 && type == SSL3_RT_HANDSHAKE && size > 0 &&
      static_cast<const unsigned char*>(data)[0] == SSL3_MT_SERVER_HELLO) {
    ++static_cast<ServerView*>(arg)->serverHellos;
  }
}

// One handshake of the client, trusting the test CA, with a TLS 1.3 server that accepts only
// the given groups.
ServerView handshakeWithServerGroups(const char* groups) {
  const auto& certs = testing::testCertificates();
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ServerView view;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx, certs.serverCertificate.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs.serverKey.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, groups), 1);
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_msg_callback(ctx, countServerHellos);
  SSL_CTX_set_msg_callback_arg(ctx, &view);
  std::thread server([&] {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[1]);
    view.accepted = SSL_accept(ssl) == 1;
    if (view.accepted) view.group = SSL_get_negotiated_group(ssl);
    SSL_free(ssl);
    ::shutdown(fds[1], SHUT_RDWR);
  });
  try {
    TlsChannel client(fds[0], "127.0.0.1", TrustStore{certs.caFile.string(), ""});
    while (client.handshake() != IoWait::kNone) {
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << groups << ": " << e.what();
  }
  server.join();
  ::close(fds[0]);
  ::close(fds[1]);
  SSL_CTX_free(ctx);
  return view;
}

TEST(TlsClientTest, OffersX25519FirstAndStillAgreesOnNistCurves) {
  struct Case {
    const char* serverGroups;
    int group;
    int serverHellos;
  };
  const std::vector<Case> cases = {
      // A server that lists a NIST curve first still takes the key share the client sent.
      {"P-384:P-521:P-256:X25519", NID_X25519, 1},
      {"X25519", NID_X25519, 1},
      // Servers without X25519: one retry, on a curve the client offers.
      {"P-256", NID_X9_62_prime256v1, 2},
      {"P-384", NID_secp384r1, 2},
      {"P-521", NID_secp521r1, 2},
  };
  for (const Case& c : cases) {
    const ServerView view = handshakeWithServerGroups(c.serverGroups);
    EXPECT_TRUE(view.accepted) << c.serverGroups;
    EXPECT_EQ(view.group, c.group) << c.serverGroups;
    EXPECT_EQ(view.serverHellos, c.serverHellos) << c.serverGroups;
  }
}

}  // namespace
}  // namespace vorna::net
