/*
 * Drives the listener over real HTTP on loopback, or by calling its handlers directly, and
 * compares the answers, the WAKEUP lines, the pending events and the logged lines. A test calls
 * start() first, then serve() if it sends requests, since the routes come from the listener that
 * start() makes. No test here sets a dispatch secret, so bodies are taken without a signature.
 */
#include "agent/wakeup_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/logger.h"
#include "matrix/sync.h"
#include "net/http_client.h"

namespace vorna {
namespace {

// A listener served on an ephemeral port, its WAKEUP lines in a temporary file and its
// standard-error lines in memory.
class WakeupListenerTest : public ::testing::Test {
 protected:
  void start(WakeupListenerConfig config) {
    file_ = std::tmpfile();
    auto out = std::make_shared<LineWriter>(::fileno(file_));
    // Time stands still, whatever clock the test's config had. Once /pending is read, the time
    // since that drain stays 0, within the TTL, and later events are no longer buffered. A test
    // therefore reads /pending once, after its last event.
    config.clock = [] { return std::chrono::system_clock::time_point(); };
    listener_ = WakeupListener::create(std::move(config), out, [this](const std::string& line) {
      // Handlers log from the server's threads while the test reads, so both sides take the lock.
      std::lock_guard lock(mu_);
      log_.push_back(line);
    });
  }
  void serve() {
    // Port 0 lets the system pick a free port, which send() then asks the server for.
    net::HttpServerOptions options = wakeupServerOptions(0);
    options.host = "127.0.0.1";
    server_ = std::make_unique<net::HttpServer>(listener_->routes(), options);
    server_->start();
  }
  void TearDown() override {
    // The server stops before the file is closed, because its handlers write to that file's
    // descriptor.
    if (server_) server_->stop();
    if (file_ != nullptr) std::fclose(file_);
  }

  net::HttpResponse send(const std::string& method, const std::string& path,
                         std::optional<std::string> body = std::nullopt) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    request.body = std::move(body);
    return net::HttpClient(std::chrono::seconds(10)).send(request);
  }

  std::string wakeupLines() {
    std::string text;
    char buffer[4096];
    size_t n;
    // The stream and the LineWriter share one descriptor and so one file offset. Rewinding returns
    // every line since the start, and reading to the end puts the offset back where the next line
    // belongs.
    std::rewind(file_);
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    return text;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  static WakeupListenerConfig dispatchOnly() {
    WakeupListenerConfig config;
    config.filters.kinds = {"dispatch"};
    return config;
  }

  std::FILE* file_ = nullptr;
  std::shared_ptr<WakeupListener> listener_;
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

TEST_F(WakeupListenerTest, AFullBufferDropsTheOldestEventWithALine) {
  WakeupListenerConfig config;
  // The byte bound is far away, so the count decides: the third event would make 3 > 2, and "1" is
  // dropped with one log line. Its WAKEUP line stays.
  config.pendingBounds = {.maxEvents = 2, .maxBytes = 1000};
  start(config);
  serve();
  for (const char* body : {"1", "2", "3"}) ASSERT_EQ(send("POST", "/wakeup", body).status, 200);
  EXPECT_EQ(log(), std::vector<std::string>{"pending buffer full — dropped oldest event"});
  EXPECT_EQ(send("GET", "/pending").body, "[2,3]\n");
  EXPECT_EQ(wakeupLines(), "WAKEUP 1\nWAKEUP 2\nWAKEUP 3\n");
}

TEST_F(WakeupListenerTest, ABodyAboveOneMebibyteIsRefusedAndNothingIsKept) {
  start({});
  serve();
  const net::HttpResponse tooLarge = send("POST", "/wakeup", std::string(kMaxWakeupBody + 1, 'x'));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_EQ(tooLarge.body, "request body too large\n");
  EXPECT_EQ(wakeupLines(), "");

  // Two quotes and kMaxWakeupBody - 2 letters make exactly the limit. As a JSON string the body
  // comes back from /pending unchanged, where plain text would come back quoted.
  const std::string largest = "\"" + std::string(kMaxWakeupBody - 2, 'y') + "\"";
  EXPECT_EQ(send("POST", "/wakeup", largest).status, 200);
  EXPECT_EQ(send("GET", "/pending").body, "[" + largest + "]\n");
  EXPECT_EQ(wakeupLines(), "WAKEUP " + largest + "\n");
}

TEST_F(WakeupListenerTest, RoomsOfPostedEventsAreWatchedWhetherOrNotTheyPassTheFilters) {
  start(dispatchOnly());
  auto syncer = newMatrixSyncer(MatrixSyncClient("http://127.0.0.1:1", "t", nullptr), "@me:hs",
                                false, nullptr);
  listener_->setMatrix(syncer);
  listener_->handleWakeup(R"({"event":"dispatch","matrix_room_id":"!a:hs"})");
  // The kind filter stops this event's WAKEUP line, but its room is still added, as that step
  // comes after the filter and depends on the source alone.
  listener_->handleWakeup(R"({"event":"action_run","matrix_room_id":"!b:hs"})");
  listener_->handleWakeup(R"({"event":"dispatch","matrix_room_id":""})");
  // An event from anyone (unsigned, at a listener with the dispatch secret) adds no room.
  listener_->handleWakeup(R"({"event":"issue_comment","matrix_room_id":"!c:hs"})",
                          EventSource::kAnyone);
  EXPECT_TRUE(syncer->shouldProcess("!a:hs"));
  EXPECT_TRUE(syncer->shouldProcess("!b:hs"));
  EXPECT_FALSE(syncer->shouldProcess("!c:hs"));
  EXPECT_FALSE(syncer->shouldProcess(""));
  EXPECT_EQ(wakeupLines(),
            "WAKEUP {\"event\":\"dispatch\",\"matrix_room_id\":\"!a:hs\"}\n"
            "WAKEUP {\"event\":\"dispatch\",\"matrix_room_id\":\"\"}\n");
}

TEST_F(WakeupListenerTest, ChatMessagesBypassTheFiltersAndAreKept) {
  start(dispatchOnly());
  serve();
  // handleChat() never consults the filters, so the message is written although only "dispatch" is
  // let through.
  listener_->handleChat("!r:hs", "@alice:hs", "hi <there>");
  const std::string event =
      R"({"comment":"hi \u003cthere\u003e","event":"matrix_message","matrix_room_id":"!r:hs",)"
      R"("matrix_source":true,"user":"@alice:hs"})";
  EXPECT_EQ(wakeupLines(), "WAKEUP " + event + "\n");
  EXPECT_EQ(send("GET", "/pending").body, "[" + event + "]\n");
}

// An unauthenticated body nesting 400,000 levels once killed a listener with --on-dispatch
// (the hook thread copied the parsed event). Such a body is refused with one line; the
// deepest accepted nesting is still taken, and the listener goes on serving.
TEST_F(WakeupListenerTest, AnEventNestedTooDeeplyIsRefusedWithOneLineAndServingGoesOn) {
  WakeupListenerConfig config;
  config.onDispatch = "cat >/dev/null";
  start(config);
  serve();
  // The object around the brackets is a level too, so nested(d) is d + 1 levels deep.
  auto nested = [](size_t depth, const std::string& kind = "matrix_message") {
    return R"({"event":")" + kind + R"(","comment":"x","x":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // 400,000 bracket pairs take about 800,000 bytes, below the 1 MiB body limit, so it is the depth
  // check that answers, with 400 and not 413.
  const net::HttpResponse refused = send("POST", "/wakeup", nested(400000));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "event nested deeper than 256 levels\n");
  ASSERT_EQ(log().size(), 1u);
  EXPECT_TRUE(log()[0].starts_with("refused event from 127.0.0.1:")) << log()[0];
  EXPECT_TRUE(log()[0].ends_with(": nested deeper than 256 levels")) << log()[0];

  // A kind the hook does not take, so that no hook outlives the test.
  const std::string deepest = nested(kMaxJsonDepth - 1, "action_run");
  EXPECT_EQ(send("POST", "/wakeup", deepest).status, 200);
  // The body above had 255 arrays in one object, 256 levels in all; this one has 257 and is
  // refused, leaving neither a WAKEUP line nor a pending entry.
  EXPECT_EQ(send("POST", "/wakeup", nested(kMaxJsonDepth)).status, 400);
  EXPECT_EQ(wakeupLines(), "WAKEUP " + deepest + "\n");
  EXPECT_EQ(send("GET", "/pending").body, "[" + deepest + "]\n");
}

TEST_F(WakeupListenerTest, AHookStillRunningWhenTheListenerGoesReportsWithoutHarm) {
  WakeupListenerConfig config;  // the listener's own metrics, gone with it
  // The sleep keeps the hook running after the request has been answered.
  config.onDispatch = "cat >/dev/null; sleep 0.2";
  start(config);
  serve();
  const std::string event = R"({"event":"matrix_message","comment":"x"})";
  ASSERT_EQ(send("POST", "/wakeup", event).status, 200);
  // The hook runs on; the listener and its server go first, then the hook's thread reports.
  server_->stop();
  // The routes hold shared pointers to the listener, so the server has to go before the reset
  // below can release the last one. The test has no expectation after this: it passes if the late
  // report touches nothing already destroyed.
  server_.reset();
  listener_.reset();
}

}  // namespace
}  // namespace vorna
