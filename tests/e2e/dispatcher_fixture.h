#pragma once

// The real dispatcher in a sandbox, with stand-in slots, the stand-in relay and the stand-in
// forge (both over HTTPS with the test CA).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "standins/forge.h"
#include "standins/relay.h"
#include "standins/slot.h"
#include "support/fake_http_server.h"
#include "support/sandbox.h"
#include "support/test_tls.h"
#include "support/test_util.h"
#include "support/vorna_runner.h"

namespace vorna::testing {

inline constexpr const char* kDispatcherToken = "dispatcher-token";

// The dispatcher's lines without their "YYYY/MM/DD HH:MM:SS " prefix; a line without that
// prefix is kept whole, so a comparison shows it.
inline std::vector<std::string> logLines(const std::string& err) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < err.size()) {
    size_t end = err.find('\n', start);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(start, end - start);
    std::smatch m;
    lines.push_back(std::regex_search(line, m, kPrefix) ? m.suffix().str() : line);
    start = end + 1;
  }
  return lines;
}

// RFC 3339 times replaced by "<time>", for comparing answers that carry the current time.
inline std::string withoutTimes(const std::string& text) {
  static const std::regex kTime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:\d{2}))");
  return std::regex_replace(text, kTime, "<time>");
}

using StandinSlot = standins::Slot;

// Waits until the condition holds (true) or 20 seconds pass (false).
inline bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kDefaultWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline net::TlsFiles testTls() {
  return {testCertificates().serverCertificate, testCertificates().serverKey};
}

class DispatcherE2ETest : public ::testing::Test {
 protected:
  DispatcherE2ETest()
      : relay_(standins::Relay::Options{testTls(), 0}),
        forge_(standins::Forge::Options{testTls(), 0}) {
    forge_.addUser(kDispatcherToken, "dispatcher-bot");
    forge_.addRepo("o/r");
    sandbox_.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
    sandbox_.setEnv("FORGEJO_TOKEN", kDispatcherToken);
  }

  // Issues 1..n on the forge (comments need an issue to land on); the numbers in `pulls`
  // are pull requests.
  void addIssues(int n, std::vector<int> pulls = {}) {
    for (int i = 1; i <= n; ++i) {
      standins::Forge::Issue issue;
      issue.title = "Issue " + std::to_string(i);
      issue.isPull = std::find(pulls.begin(), pulls.end(), i) != pulls.end();
      forge_.addIssue("o/r", issue);
    }
  }

  std::string stateFile() const { return sandbox_.path("tmp/state.json").string(); }

  // The usual flags: the sandbox's relay, forge and state file, this port and repository.
  std::vector<std::string> baseArgs() const {
    return {"dispatcher", "run",           "--repo",       "o/r",      "--relay",
            relay_.url(), "--forgejo-url", forge_.url(),   "--port",   std::to_string(port_),
            "--self-url", selfURL(),       "--state-file", stateFile()};
  }
  std::string selfURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Starts `vorna dispatcher run` with the base flags and `extra`, and waits until it serves
  // and (the port is taken first) has registered with the relay, or says it will not.
  ServiceProcess& start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = baseArgs();
    args.insert(args.end(), extra.begin(), extra.end());
    dispatcher_.emplace(startVorna(sandbox_, args));
    EXPECT_TRUE(dispatcher_->waitForPort(port_)) << dispatcher_->err();
    EXPECT_TRUE(eventually([&] {
      const std::string err = dispatcher_->err();
      return err.find("dispatcher: registered wildcard with relay") != std::string::npos ||
             err.find("dispatcher: --no-relay set") != std::string::npos ||
             err.find("Error: ") != std::string::npos;
    })) << dispatcher_->err();
    return *dispatcher_;
  }

  std::vector<std::string> logs() const { return logLines(dispatcher_->err()); }

  // Waits until the dispatcher has written `line` (without its time prefix).
  bool waitForLog(const std::string& line) { return dispatcher_->waitForOutput(line); }

  net::HttpResponse call(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) const {
    net::HttpRequest request;
    request.method = method;
    request.url = selfURL() + path;
    request.body = std::move(body);
    return net::HttpClient(std::chrono::seconds(30)).send(request);
  }

  // An "issue_comment" event through the relay, as the forge's webhook brings it.
  void postComment(int64_t issue, const std::string& text, const std::string& user = "ann") {
    JsonRecord event = {{"event", "issue_comment"},
                        {"repo", "o/r"},
                        {"issue", issue},
                        {"title", "Issue " + std::to_string(issue)},
                        {"user", user},
                        {"comment", text}};
    postEvent(toJson(event));
  }
  void postEvent(const std::string& json) {
    auto deliveries = relay_.post(json);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].status, 200) << deliveries[0].error;
  }

  // Comments on one issue as "author: body".
  std::vector<std::string> commentsOn(int64_t number) const {
    std::vector<std::string> out;
    auto issue = forge_.issue("o/r", number);
    if (!issue) return out;
    for (const auto& c : issue->comments) out.push_back(c.author + ": " + c.body);
    return out;
  }

  Sandbox sandbox_;
  standins::Relay relay_;
  standins::Forge forge_;
  int port_ = freePort();
  std::optional<ServiceProcess> dispatcher_;
};

}  // namespace vorna::testing
