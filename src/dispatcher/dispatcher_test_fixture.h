#pragma once

// Fakes for the dispatcher's unit tests: a recording network of slots and a forge, a fixed
// clock and a log collector.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "dispatcher/dispatcher.h"
#include "net/http_client.h"

namespace vorna::dispatcher::testing {

inline const std::string kForge = "https://forge.test";

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorna-dispatcher-XXXXXX");
    if (!::mkdtemp(pattern.data())) throw Error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Answers by URL prefix (longest match first); no match is a refused connection. Records
// every request. Thread-safe; handlers run without the lock so they may block.
class FakeNetwork : public net::HttpDoer {
 public:
  using Handler = std::function<net::HttpResponse(const net::HttpRequest&)>;

  void on(const std::string& urlPrefix, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[urlPrefix] = std::move(handler);
  }
  // Removes every handler under the prefix: the peer no longer answers there.
  void off(const std::string& urlPrefix) {
    std::lock_guard lock(mu_);
    std::erase_if(handlers_,
                  [&](const auto& entry) { return entry.first.rfind(urlPrefix, 0) == 0; });
  }

  // A listener at base URL that reports `name` and takes every event.
  void addSlot(const std::string& base, const std::string& name) {
    on(base + "/healthz", [name](const net::HttpRequest&) {
      return net::HttpResponse{200,
                               {},
                               R"({"slot":")" + name +
                                   R"(","status":"ok"})"
                                   "\n"};
    });
    on(base + "/wakeup", [](const net::HttpRequest&) { return net::HttpResponse{200, {}, ""}; });
  }

  net::HttpResponse send(const net::HttpRequest& request) override {
    Handler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
      for (auto it = handlers_.rbegin(); it != handlers_.rend(); ++it) {
        if (request.url.rfind(it->first, 0) == 0) {
          handler = it->second;
          break;
        }
      }
    }
    if (!handler) {
      throw Error(net::methodTitle(request.method) + " \"" + request.url +
                  "\": Couldn't connect to server");
    }
    return handler(request);
  }

  std::vector<net::HttpRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Bodies POSTed to one URL, in order.
  std::vector<std::string> bodiesTo(const std::string& url) const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.url == url && r.body) out.push_back(*r.body);
    }
    return out;
  }
  void clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> handlers_;
  std::vector<net::HttpRequest> requests_;
};

// One comment as the forge received it.
struct PostedComment {
  std::string path;   // after the forge's base URL
  std::string token;  // from "Authorization: token ..."
  std::string body;   // the comment text

  bool operator==(const PostedComment&) const = default;
};

inline void PrintTo(const PostedComment& c, std::ostream* os) {
  *os << "{" << c.path << ", " << c.token << ", " << c.body << "}";
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    network->on(kForge, [](const net::HttpRequest&) { return net::HttpResponse{201, {}, "{}"}; });
  }

  std::shared_ptr<Dispatcher> make(const std::vector<SlotConfig>& slots,
                                   const std::string& stateFile = "",
                                   const std::string& botToken = "") {
    auto commenter = std::make_shared<HttpCommenter>(kForge, "dispatcher-token", network);
    DispatcherSeams seams;
    seams.slotClient = network;
    seams.now = [this] { return now; };
    seams.log = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logLines.push_back(line);
    };
    return NewDispatcher("o/r", "http://dispatcher:18081", "https://relay.test", botToken, slots,
                         commenter, stateFile, seams);
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(logMu);
    return logLines;
  }
  void clearLogs() {
    std::lock_guard lock(logMu);
    logLines.clear();
  }

  std::vector<PostedComment> comments() const {
    std::vector<PostedComment> out;
    for (const auto& r : network->requests()) {
      if (r.url.rfind(kForge, 0) != 0) continue;
      std::string auth = net::headerValue(r.headers, "Authorization");
      out.push_back({r.url.substr(kForge.size()), auth.substr(auth.find(' ') + 1),
                     parseJson(r.body.value_or("null")).value("body", "")});
    }
    return out;
  }

  // The "intent" of each dispatch a slot received.
  std::vector<std::string> intentsAt(const std::string& base) const {
    std::vector<std::string> out;
    for (const std::string& body : network->bodiesTo(base + "/wakeup")) {
      JsonMap event = parseJson(body);
      if (event.value("event", "") == "dispatch") out.push_back(event.value("intent", ""));
    }
    return out;
  }

  static WakeupEvent comment(int64_t issue, const std::string& text,
                             const std::string& user = "ann") {
    WakeupEvent e;
    e.event = "issue_comment";
    e.repo = "o/r";
    e.issue = issue;
    e.title = "Issue " + std::to_string(issue);
    e.user = user;
    e.comment = text;
    return e;
  }

  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  Timestamp now = parseRfc3339("2024-05-01T10:00:00.5+02:00");
  std::mutex logMu;
  std::vector<std::string> logLines;
};

}  // namespace vorna::dispatcher::testing
