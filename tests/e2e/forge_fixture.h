#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standins/forge.h"
#include "support/sandbox.h"
#include "support/test_tls.h"
#include "support/vorna_runner.h"

namespace vorna::testing {

inline constexpr const char* kRepo = "owner/name";
inline constexpr const char* kEnvToken = "env-token-1";
inline constexpr const char* kNoTokenMessage =
    "no Forgejo token found; set FORGEJO_TOKEN, run 'vorna forgejo provision --save', or "
    "configure tea";

inline standins::Forge::Options tlsForgeOptions() {
  standins::Forge::Options options;
  options.tls = net::TlsFiles{testCertificates().serverCertificate, testCertificates().serverKey};
  return options;
}

// The real binary in a sandbox whose working directory is a git checkout of owner/name, with
// the stand-in forge over HTTPS (trusted through SSL_CERT_FILE) as the deployment's forge and
// FORGEJO_TOKEN set to the token of the user "env-bot".
class ForgeCommandTest : public ::testing::Test {
 protected:
  ForgeCommandTest() : forge_(tlsForgeOptions()) {
    forge_.addUser(kEnvToken, "env-bot");
    forge_.addRepo(kRepo);
    forge_.setClock([] { return std::string("2024-05-01T14:07:00+02:00"); });
    sandbox_.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
    sandbox_.setEnv("VORNA_FORGE_HOST", forge_.host());
    sandbox_.setEnv("FORGEJO_TOKEN", kEnvToken);
    git({"init", "--quiet", "--initial-branch=main"});
    git({"remote", "add", "origin", "git@forge.example.org:owner/name.git"});
  }

  // git in the working directory; the test fails when it does.
  void git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-c", "user.name=Test", "-c",
                                     "user.email=test@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = runInSandbox(sandbox_, argv);
    ASSERT_EQ(result.exitCode, 0) << result.err;
  }

  // A first commit and a branch checked out.
  void checkoutBranch(const std::string& branch) {
    git({"commit", "--quiet", "--allow-empty", "-m", "start"});
    git({"checkout", "--quiet", "-b", branch});
  }

  RunResult vorna(std::vector<std::string> args, std::string stdinData = {}) {
    return runVorna(sandbox_, std::move(args), std::move(stdinData));
  }

  // The frame's failure: "Error: <message>" first, the bare message last, status 1.
  static void expectFailure(const RunResult& result, const std::string& message) {
    expectFrameFailure(result, message);
  }

  // A request as the forge must have seen it: method, path and query ("path?query"), the
  // token, Accept, Content-Type exactly when there is a body, and the body.
  static void expectRequest(const standins::Forge::Request& r, const std::string& method,
                            const std::string& target, std::optional<std::string> body = {},
                            const std::string& token = kEnvToken) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.query.empty() ? r.path : r.path + "?" + r.query, target);
    EXPECT_EQ(r.header("Authorization"), "token " + token);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.hasHeader("Content-Type"), body.has_value());
    if (body) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      EXPECT_EQ(r.body, *body);
    }
  }

  // How often `needle` stands in `text`.
  static size_t occurrences(std::string_view text, std::string_view needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }

  // The only request the forge received.
  standins::Forge::Request onlyRequest() const {
    const auto requests = forge_.requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? standins::Forge::Request{} : requests.front();
  }

  static standins::Forge::Comment comment(std::string author, std::string body,
                                          std::string createdAt = "") {
    standins::Forge::Comment c;
    c.author = std::move(author);
    c.body = std::move(body);
    c.createdAt = std::move(createdAt);
    return c;
  }

  standins::Forge::Issue seedIssue(std::string title, std::string body = "",
                                   std::string author = "ana") {
    standins::Forge::Issue issue;
    issue.title = std::move(title);
    issue.body = std::move(body);
    issue.author = std::move(author);
    issue.createdAt = "2024-05-01T23:30:00-04:00";
    return issue;
  }

  standins::Forge::Issue seedPull(std::string title, std::string head,
                                  std::string author = "slot-bot") {
    standins::Forge::Issue pull = seedIssue(std::move(title), "", std::move(author));
    pull.isPull = true;
    pull.head = std::move(head);
    return pull;
  }

  Sandbox sandbox_;
  standins::Forge forge_;
};

}  // namespace vorna::testing
