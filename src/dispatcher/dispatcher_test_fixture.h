#pragma once

// Fakes for the dispatcher's unit tests: a recording network of slots and a forge (over
// tests/support's FakeHttp), a fixed clock and a log collector.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/rfc3339.h"
#include "dispatcher/dispatcher.h"
#include "events/wakeup_event.h"
#include "net/http_client.h"
#include "net/http_header.h"
#include "net/http_server.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

namespace vorna::dispatcher::testing {

inline const std::string kForge = "https://forge.test";

using vorna::testing::TempDir;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The slots and the forge as the dispatcher reaches them: a recording fake on which a URL
// that no stub answers is a peer that does not answer (a refused connection).
class SlotNetwork : public vorna::testing::FakeHttp {
 public:
  SlotNetwork() : FakeHttp(Unmatched::kRefuse) {}

  // A listener at base URL that reports `name` and takes every event.
  void addSlot(const std::string& base, const std::string& name) {
    reply("", base + "/healthz", 200,
          R"({"slot":")" + name +
              R"(","status":"ok"})"
              "\n");
    reply("", base + "/wakeup", 200, "");
  }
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

// An endpoint's answer as a client sees it.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;

  bool operator==(const Reply&) const = default;
};

inline void PrintTo(const Reply& r, std::ostream* os) {
  *os << "{" << r.status << ", " << r.contentType << ", " << r.body << "}";
}

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    network->on(kForge, [](const net::HttpRequest&) { return net::HttpResponse{201, {}, "{}"}; });
  }

  // A configuration over the fakes: the slot network, the fixed clock and the log collector.
  DispatcherConfig configFor(const std::vector<SlotConfig>& slots,
                             const std::string& stateFile = "", const std::string& botToken = "") {
    DispatcherConfig config;
    config.repo = "o/r";
    config.selfUrl = "http://dispatcher:18081";
    config.relayUrl = "https://relay.test";
    config.matrixBotToken = botToken;
    config.slots = slots;
    config.commenter = std::make_shared<HttpCommenter>(kForge, "dispatcher-token", network);
    config.stateFile = stateFile;
    config.seams.slotClient = network;
    config.seams.now = [this] { return now; };
    config.seams.routingBound = routingBound;
    config.seams.log = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logLines.push_back(line);
    };
    return config;
  }
  int routingBound = RoutingGate::kDefaultBound;  // for configFor()

  static std::shared_ptr<Dispatcher> make(DispatcherConfig config) {
    return std::make_shared<Dispatcher>(std::move(config));
  }
  std::shared_ptr<Dispatcher> make(const std::vector<SlotConfig>& slots,
                                   const std::string& stateFile = "",
                                   const std::string& botToken = "") {
    return make(configFor(slots, stateFile, botToken));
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

  // The next identity check of the slot at `base` (which reports `name`) is held: `entered`
  // is set once it arrives, and it answers once the test sets `release`.
  struct HeldCheck {
    std::promise<void> entered;
    std::promise<void> release;
  };
  std::shared_ptr<HeldCheck> holdIdentityCheck(const std::string& base, const std::string& name) {
    auto held = std::make_shared<HeldCheck>();
    std::shared_future<void> released = held->release.get_future().share();
    network->on(base + "/healthz", [held, released, name](const net::HttpRequest&) {
      held->entered.set_value();
      released.wait();
      return net::HttpResponse{200, {}, R"({"slot":")" + name + R"("})"};
    });
    return held;
  }

  // A request through the dispatcher's routes, answered as a client gets it; what the route
  // starts after the answer (a queue drain) is started too.
  static Reply call(Dispatcher& d, const std::string& method, const std::string& path,
                    const std::string& body = "", std::vector<net::HttpHeader> headers = {}) {
    net::ServerRequest request;
    request.method = method;
    request.path = path;
    request.target = path;
    request.body = body;
    request.headers = std::move(headers);
    request.remoteAddress = "127.0.0.1:40000";
    net::ServerResponse response = d.Router().serve(request);
    if (response.afterSent) response.afterSent();
    return {response.status, net::headerValue(response.headers, "Content-Type"), response.body};
  }
  static Reply post(Dispatcher& d, const std::string& path, const std::string& body) {
    return call(d, "POST", path, body);
  }
  static Reply wakeup(Dispatcher& d, const WakeupEvent& evt) {
    Reply reply = post(d, "/wakeup", encodeWakeupEvent(evt));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply;
  }
  // A queue drain, run to its end.
  static void drain(Dispatcher& d) {
    d.startDrain();
    d.waitForDrains();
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

  std::shared_ptr<SlotNetwork> network = std::make_shared<SlotNetwork>();
  Timestamp now = parseRfc3339("2024-05-01T10:00:00.5+02:00");
  std::mutex logMu;
  std::vector<std::string> logLines;
};

}  // namespace vorna::dispatcher::testing
