// The one-shot commands against services whose answers nest far deeper than any real answer:
// each command ends with a clear error (or, where a failing source is only warned about, a
// warning) instead of a crash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/sandbox.h"
#include "support/test_tls.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

// 200,000 levels: once enough to exhaust the stack in the decoders' copies.
std::string deepAnswer(const std::string& before, const std::string& after) {
  // The brackets balance, so with a matching before and after the body is well-formed JSON and
  // only its depth can make a decoder refuse it: {"files": and } give 200,001 levels, the wrapper
  // object plus the arrays.
  return before + std::string(200000, '[') + std::string(200000, ']') + after;
}

TEST(HostileAnswersTest, DeeplyNestedAnswersEndInAClearErrorNotACrash) {
  FakeHttpServer plain;
  FakeHttpServer tls(Tls::kOn);
  tls.on("POST", "/api/search", FakeHttpServer::json(200, deepAnswer(R"({"files":)", "}")));
  tls.on("GET", "/api/repos", FakeHttpServer::json(200, deepAnswer("", "")));
  for (const char* collection : {"forgejo_issues", "jellyfin_media", "audiobookshelf_items"}) {
    plain.on("GET", std::string("/collections/") + collection + "/documents/search",
             FakeHttpServer::json(200, deepAnswer(R"({"hits":)", "}")));
  }
  plain.on("GET", "/loki/api/v1/query_range",
           FakeHttpServer::json(200, deepAnswer(R"({"data":{"result":)", "}}")));
  // The deep part sits in the content of a message event, below an object, an array and another
  // object, so the depth is 200,003.
  plain.on("GET", "/_matrix/client/v3/rooms/!r:hs/messages",
           FakeHttpServer::json(
               200, deepAnswer(R"({"chunk":[{"type":"m.room.message","content":)", "}]}")));

  Sandbox sandbox;
  sandbox.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
  // The value is host and port without a scheme, and the server behind it speaks TLS, so
  // SSL_CERT_FILE has to name the test CA for the handshake to succeed. The port is known only
  // once the server exists.
  sandbox.setEnv("VORNA_SOURCEBOT_HOST", "127.0.0.1:" + std::to_string(tls.port()));
  sandbox.setEnv("SOURCEBOT_TOKEN", "key");
  sandbox.setEnv("TYPESENSE_URL", plain.url());
  sandbox.setEnv("TYPESENSE_API_KEY", "key");
  sandbox.setEnv("MATRIX_TOKEN", "tok");
  const std::string tooDeep = "JSON nested deeper than 256 levels";
  // args needs at least two entries, since the trace label below reads args[0] and args[1].
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"codesearch", "search", "retry"}, 1},
      {{"codesearch", "repos"}, 1},
      {{"search", "retry"}, 0},  // every collection fails: warned about, "No results"
      {{"logs", "--loki-url", plain.url(), "--namespace", "ns"}, 1},
      {{"matrix-read", "!r:hs", "--homeserver", plain.url()}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const RunResult result = runVorna(sandbox, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // For the search case the exit code is 0, so this text on stderr is what shows that the deep
    // answers were noticed.
    EXPECT_NE(result.err.find(tooDeep), std::string::npos) << result.err;
    // AddressSanitizer exits with 1 by default, the same code most cases expect, so a crash in
    // such a build is told apart by its report.
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << result.err;
  }
}

// The search services' keys travel in headers of their own (not Authorization), which a
// followed redirect would carry to whatever host it names.
TEST(HostileAnswersTest, TheSearchClientsDoNotFollowARedirectToAnotherOrigin) {
  // One target per scheme: each redirect keeps the scheme it came from, so a client that merely
  // refuses to go from https to http would not pass.
  FakeHttpServer elsewhere;
  FakeHttpServer elsewhereTls(Tls::kOn);
  for (FakeHttpServer* target : {&elsewhere, &elsewhereTls}) {
    // The body has both files and hits, so either client would find a usable answer here if it
    // followed.
    target->on("*", "/steal", FakeHttpServer::json(200, R"({"files":[],"hits":[]})"));
  }
  FakeHttpServer typesense;
  FakeHttpServer sourcebot(Tls::kOn);
  for (const char* collection : {"forgejo_issues", "jellyfin_media", "audiobookshelf_items"}) {
    typesense.on("GET", std::string("/collections/") + collection + "/documents/search",
                 FakeHttpServer::reply(302, "", {{"Location", elsewhere.url() + "/steal"}}));
  }
  sourcebot.on("POST", "/api/search",
               FakeHttpServer::reply(302, "", {{"Location", elsewhereTls.url() + "/steal"}}));
  sourcebot.on("GET", "/api/repos",
               FakeHttpServer::reply(302, "", {{"Location", elsewhereTls.url() + "/steal"}}));

  Sandbox sandbox;
  sandbox.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
  sandbox.setEnv("VORNA_SOURCEBOT_HOST", "127.0.0.1:" + std::to_string(sourcebot.port()));
  sandbox.setEnv("SOURCEBOT_TOKEN", "sourcebot-key");
  sandbox.setEnv("TYPESENSE_URL", typesense.url());
  sandbox.setEnv("TYPESENSE_API_KEY", "typesense-key");
  // A failing collection is only a warning for this command, so the check is on the message, not
  // the exit code.
  const RunResult search = runVorna(sandbox, {"search", "retry"});
  EXPECT_NE(search.err.find("HTTP 302"), std::string::npos) << search.err;
  const RunResult code = runVorna(sandbox, {"codesearch", "search", "retry"});
  EXPECT_EQ(code.exitCode, 1);
  EXPECT_NE(code.err.find("Sourcebot returned HTTP 302"), std::string::npos) << code.err;
  const RunResult repos = runVorna(sandbox, {"codesearch", "repos"});
  EXPECT_NE(repos.err.find("Sourcebot returned HTTP 302"), std::string::npos) << repos.err;
  // The error texts alone would not rule out a request sent before the failure; the empty request
  // lists do.
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_TRUE(elsewhereTls.requests().empty());
  // One request per collection, 3 in all: the search did reach its server, and no 302 was retried.
  EXPECT_EQ(typesense.requests().size(), 3u);
}

}  // namespace
}  // namespace vorna::testing
