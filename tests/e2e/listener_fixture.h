#pragma once

// The real wakeup listener in a sandbox, registering with a recording relay; helpers to talk
// to it over HTTP and to follow its /thoughts stream.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/sandbox.h"
#include "support/test_util.h"
#include "support/vorna_runner.h"

namespace vorna::testing {

// A slot name no other test (or test run) uses, for the files the listener keeps in /tmp.
inline std::string uniqueSlot() {
  static std::atomic<int> counter{0};
  return "e2e-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Removes a file outside the sandbox (the listener's files in /tmp) when the test ends.
struct RemoveOnExit {
  std::filesystem::path path;
  ~RemoveOnExit() { std::filesystem::remove(path); }
};

// Polls for a file with a deadline: hooks run on their own.
inline bool waitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 2000; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A client of a server-sent-event stream: sends one GET and collects the decoded body.
class EventStreamClient {
 public:
  EventStreamClient(int port, const std::string& path) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot connect to " << port;
      return;
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~EventStreamClient() { close(); }
  EventStreamClient(const EventStreamClient&) = delete;
  EventStreamClient& operator=(const EventStreamClient&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the decoded body contains `text` (counting from `from`); false on time-out.
  bool waitFor(const std::string& text, size_t from = 0,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (body_.find(text, from) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readSome(left)) return false;
    }
    return true;
  }

  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

 private:
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    raw_.append(buffer, static_cast<size_t>(n));
    decode();
    return true;
  }

  // Splits off the response head, then undoes the chunked transfer coding.
  void decode() {
    if (head_.empty()) {
      const size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 2);
      raw_.erase(0, end + 4);
    }
    while (true) {
      const size_t lineEnd = raw_.find("\r\n");
      if (lineEnd == std::string::npos) return;
      const size_t size = std::stoul(raw_.substr(0, lineEnd), nullptr, 16);
      if (raw_.size() < lineEnd + 2 + size + 2) return;
      body_ += raw_.substr(lineEnd + 2, size);
      raw_.erase(0, lineEnd + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;
  std::string head_;
  std::string body_;
};

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_.on("POST", "/register", FakeHttpServer::reply(200));
    relay_.on("DELETE", "/register", FakeHttpServer::reply(200));
    sandbox_.setEnv("VORNA_CREDENTIALS_PATH", sandbox_.path("credentials.json").string());
  }

  std::string ownUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/wakeup"; }

  // The listener's command line for this test's port, slot, log file and relay.
  std::vector<std::string> listenerArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"agent",   "wakeup",     "--port",     std::to_string(port_),
                                  "--slot",  slot_,        "--log-file", logFile_.string(),
                                  "--relay", relay_.url(), "--url",      ownUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Starts the listener and waits until it serves.
  ServiceProcess start(const std::vector<std::string>& extra = {"--all"}) {
    ServiceProcess listener = startVorna(sandbox_, listenerArgs(extra));
    EXPECT_TRUE(listener.waitForOutput("wakeup listener ready on :" + std::to_string(port_)))
        << listener.err();
    return listener;
  }

  // SIGTERM, then the exit status within the five seconds shutdown may take.
  static std::optional<sys::ExitStatus> terminate(ServiceProcess& listener) {
    listener.signal(SIGTERM);
    return listener.waitExit(std::chrono::seconds(5));
  }

  net::HttpResponse send(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) const {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
    return net::HttpClient(std::chrono::seconds(10)).send(request);
  }
  void post(const std::string& body) const {
    EXPECT_EQ(send("POST", "/wakeup", body).status, 200) << body;
  }

  std::string wakeupLog() const {
    return std::filesystem::exists(logFile_) ? sandbox_.readFile(logFile_) : "";
  }
  // Waits until the WAKEUP log holds `n` lines (hooks and the Matrix loop run on their own).
  bool waitForWakeupLines(size_t n) const {
    for (int i = 0; i < 2000; ++i) {
      if (splitLines(wakeupLog()).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Sandbox sandbox_;
  FakeHttpServer relay_;
  int port_ = freePort();
  std::string slot_ = uniqueSlot();
  std::filesystem::path logFile_ = sandbox_.path("wakeup.log");
};

}  // namespace vorna::testing
