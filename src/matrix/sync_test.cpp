#include "matrix/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "net/http_client.h"
#include "standins/homeserver.h"
#include "support/fake_http_server.h"

namespace vorna {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeHttpServer;

// SetUp registers this ID under kToken, so a loop started without an ID gets the same one from
// whoami as a loop that is given kMe.
constexpr const char* kMe = "@slot-1:hs";
constexpr const char* kToken = "slot-1-token";

// One call of the message callback. The defaulted equality lets a test compare whole vectors,
// which checks order and surplus deliveries as well as content.
struct Delivered {
  std::string room, sender, text;
  bool operator==(const Delivered&) const = default;
};

// Runs a loop against the stand-in homeserver and records its callbacks and log lines.
class MatrixSyncerTest : public ::testing::Test {
 protected:
  // The joins happen before any loop runs, so the initial sync already shows these rooms as joined
  // and the loop watches them although watchAll is off.
  void SetUp() override {
    homeserver_ = std::make_unique<standins::Homeserver>();
    homeserver_->addUser(kToken, kMe);
    homeserver_->addUser("alice-token", "@alice:hs");
    homeserver_->createRoom("!joined:hs");
    homeserver_->join("!joined:hs", kMe);
    homeserver_->createRoom("!other:hs");
    homeserver_->join("!other:hs", kMe);
  }

  // Also runs when an ASSERT leaves a test early. Without it thread_ would be destroyed while
  // joinable, which terminates the process.
  void TearDown() override { stop(); }

  // The HTTP timeout is 30 seconds while the sync request asks the server for 8000 ms, so a quiet
  // long-poll ends by the server's answer and not as a client error.
  MatrixSyncClient client(const std::string& token = kToken) {
    return MatrixSyncClient(homeserver_->url(), token,
                            std::make_shared<net::HttpClient>(milliseconds(kMatrixSyncTimeout)));
  }

  // Starts the loop on its own thread; returns once it entered the loop (or failed to start).
  void start(std::string mxid = "", std::vector<std::string> allowed = {}) {
    syncer_ = newMatrixSyncer(
        client(), std::move(mxid), false,
        [this](const std::string& room, const std::string& sender, const std::string& text) {
          // The callback runs while the test thread may be reading the vectors, so both sides take
          // mu_.
          std::lock_guard lock(mu_);
          delivered_.push_back({room, sender, text});
          changed_.notify_all();
        });
    // The allow-list and the log function have no lock of their own in the syncer (its mutex
    // guards only the rooms), so both are set before the thread exists.
    syncer_->SetAllowedSenders(allowed);
    syncer_->setLogf([this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
      changed_.notify_all();
    });
    // An exception that left the thread function would terminate the process, so an Error is kept
    // as text for the test to check. The lock in the handler ends with the handler; holding it any
    // longer would deadlock with the one taken below for returned_.
    thread_ = std::thread([this] {
      try {
        syncer_->Run(stop_);
      } catch (const Error& e) {
        std::lock_guard lock(mu_);
        runError_ = e.what();
      }
      std::lock_guard lock(mu_);
      returned_ = true;
      changed_.notify_all();
    });
    // Checking returned_ as well ends the wait at once when Run fails to start, instead of after
    // the full 20 seconds.
    waitUntil([this] {
      return returned_ || hasLog("matrix sync: initial sync complete, entering loop");
    });
  }

  // The order matters. The token is cancelled first, so that the loop finds it cancelled when its
  // request ends; destroying the homeserver then ends that request, and only then is the thread
  // joined. Joining first could wait for the rest of a long-poll. A test may already have reset
  // homeserver_ or let the loop finish: resetting an empty pointer does nothing, and the join is
  // guarded.
  void stop() {
    stop_.cancel();
    homeserver_.reset();  // ends a long-poll in flight
    if (thread_.joinable()) thread_.join();
  }

  // Returns false if the predicate still fails after 20 seconds. The predicate is checked before
  // the first wait, so a signal sent earlier is not missed. It runs with mu_ held and so must read
  // the members directly: delivered(), logged() and log() would lock the same non-recursive mutex
  // again.
  template <typename Pred>
  bool waitUntil(Pred pred) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, seconds(20), pred);
  }
  // With mu_ held (inside waitUntil); logged() takes it.
  bool hasLog(const std::string& line) const {
    return std::find(log_.begin(), log_.end(), line) != log_.end();
  }
  // Waits for at least n, so a surplus message does not hang the wait but shows up in the
  // comparison that follows.
  bool waitForDelivered(size_t n) {
    return waitUntil([&] { return delivered_.size() >= n; });
  }
  // Returns a copy, so the caller can compare and print it while the loop goes on appending.
  std::vector<Delivered> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(mu_);
    return hasLog(line);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  std::unique_ptr<standins::Homeserver> homeserver_;
  std::shared_ptr<MatrixSyncer> syncer_;
  // Run holds this by reference, so it has to outlive thread_'s work; stop() joins before the
  // fixture is destroyed.
  CancellationToken stop_;
  std::thread thread_;
  // Guards delivered_, log_, runError_ and returned_, which the loop's thread writes.
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Delivered> delivered_;
  std::vector<std::string> log_;
  // Stays empty when Run returns normally. It is written before returned_ is set, so a test that
  // has seen returned_ can read it.
  std::string runError_;
  bool returned_ = false;
};

// When the missed stretch cannot be read, that is logged and the timeline's own messages are
// still delivered.
TEST_F(MatrixSyncerTest, AGapThatCannotBeReadIsLoggedAndTheTimelineStillDelivered) {
  // With a limit of 2, the four messages below leave m1 and m2 out of the timeline. Reading them
  // back gets the 500, so only m3 and m4 can arrive.
  homeserver_->setTimelineLimit(2);
  homeserver_->answerWith("GET", "/_matrix/client/v3/rooms/%21joined:hs/messages", 500,
                          R"({"errcode":"M_UNKNOWN"})");
  start(kMe);
  homeserver_->postMessages("!joined:hs", "@alice:hs", {"m1", "m2", "m3", "m4"});
  ASSERT_TRUE(waitForDelivered(2));
  EXPECT_EQ(delivered(), (std::vector<Delivered>{{"!joined:hs", "@alice:hs", "m3"},
                                                 {"!joined:hs", "@alice:hs", "m4"}}));
  // The missed stretch is read before the timeline is delivered, so once m3 and m4 are here the
  // failure has been logged.
  const std::vector<std::string> lines = log();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& line) {
                           // Only the start of the line is compared: the text after the status is
                           // left open.
                           return line.starts_with(
                               "matrix sync: reading missed messages of !joined:hs failed: "
                               "Matrix GET /_matrix/client/v3/rooms/%21joined:hs/messages: HTTP "
                               "500");
                         }),
            lines.end());
}

// Between two syncs the server sends only its latest timeline events ("limited"): the rest
// are read back from the room, page by page, and delivered first, in order; edits of
// earlier messages are no new messages.
TEST_F(MatrixSyncerTest, ALimitedTimelineIsFilledFromTheRoomAndEditsAreSkipped) {
  homeserver_->setTimelineLimit(3);
  start(kMe);
  std::vector<std::string> bodies;
  for (int i = 1; i <= 250; ++i) bodies.push_back("m" + std::to_string(i));
  // The edit is posted ahead of the batch, so if it were delivered it would come first and shift
  // every comparison below by one. Whether it falls into the same sync answer as the batch depends
  // on timing, hence the two possible counts of missed events.
  homeserver_->postEvent(
      "!joined:hs", "@alice:hs", "m.room.message",
      R"({"msgtype":"m.text","body":"* m1 again","m.new_content":{"msgtype":"m.text","body":)"
      R"("m1 again"},"m.relates_to":{"rel_type":"m.replace","event_id":"$1"}})");
  homeserver_->postMessages("!joined:hs", "@alice:hs", bodies);
  ASSERT_TRUE(waitForDelivered(250));
  const std::vector<Delivered> got = delivered();
  // Has to be an ASSERT: with more than 250 deliveries the loop below would index past the end of
  // bodies.
  ASSERT_EQ(got.size(), 250u);
  for (size_t i = 0; i < got.size(); ++i) {
    // Comparing by position shows that no message is lost, repeated or reordered where one page
    // meets the next, or where the pages meet the three timeline events (m248 to m250).
    EXPECT_EQ(got[i], (Delivered{"!joined:hs", "@alice:hs", bodies[i]}));
  }
  size_t pages = 0;
  for (const auto& r : homeserver_->requests()) {
    pages += r.target.find("/rooms/%21joined:hs/messages?") != std::string::npos ? 1 : 0;
  }
  // One sync sees the whole batch: 247 or 248 missed events, three pages of 100.
  EXPECT_EQ(pages, 3u);
}

// Each message to be skipped is posted before "first" in the same room. Events of a room are
// delivered in order, so by the time "second" arrives all of them have been passed over. No
// allow-list is set, so both Alice and Bob get through.
TEST_F(MatrixSyncerTest, DeliversOnlyNewTextMessagesOfOthersInWatchedRooms) {
  homeserver_->postMessage("!joined:hs", "@alice:hs", "old history");
  start();
  homeserver_->postMessage("!joined:hs", kMe, "my own message");
  homeserver_->postMessage("!joined:hs", "@alice:hs", "a notice", "m.notice");
  homeserver_->postMessage("!joined:hs", "@alice:hs", "an emote", "m.emote");
  homeserver_->postMessage("!joined:hs", "@alice:hs", "");
  homeserver_->postEvent("!joined:hs", "@alice:hs", "m.reaction", R"({"body":"x"})");
  homeserver_->postMessage("!joined:hs", "@alice:hs", "first");
  homeserver_->postMessage("!joined:hs", "@bob:hs", "second");
  ASSERT_TRUE(waitForDelivered(2));
  EXPECT_EQ(delivered(), (std::vector<Delivered>{{"!joined:hs", "@alice:hs", "first"},
                                                 {"!joined:hs", "@bob:hs", "second"}}));
  const auto lines = log();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 2),
            (std::vector<std::string>{"matrix sync: running as @slot-1:hs",
                                      "matrix sync: initial sync complete, entering loop"}));
}

TEST_F(MatrixSyncerTest, AcceptsInvitationsAtStartAndLaterAndWatchesThoseRooms) {
  homeserver_->createRoom("!early:hs");
  homeserver_->invite("!early:hs", kMe);
  start(kMe);
  // Can be checked without waiting, because pending invitations are accepted before the loop logs
  // that it is entered, which is what start() waits for.
  EXPECT_TRUE(homeserver_->isMember("!early:hs", kMe));
  homeserver_->createRoom("!late:hs");
  homeserver_->invite("!late:hs", kMe);
  // The loop joins before its next sync, so what is posted from now on reaches it.
  ASSERT_TRUE(waitUntil([this] { return hasLog("matrix sync: accepting invite to !late:hs"); }));

  homeserver_->join("!early:hs", "@alice:hs");
  homeserver_->join("!late:hs", "@alice:hs");
  // The expected order holds whether one sync answer brings both messages or two do: this one is
  // posted first, and "!early" sorts before "!late".
  homeserver_->postMessage("!early:hs", "@alice:hs", "in early");
  homeserver_->postMessage("!late:hs", "@alice:hs", "in late");
  ASSERT_TRUE(waitForDelivered(2));
  EXPECT_EQ(delivered(), (std::vector<Delivered>{{"!early:hs", "@alice:hs", "in early"},
                                                 {"!late:hs", "@alice:hs", "in late"}}));
  // Checked only now because the log line announces the acceptance; the delivered message proves
  // that the join went through.
  EXPECT_TRUE(homeserver_->isMember("!late:hs", kMe));
  EXPECT_TRUE(logged("matrix sync: accepting pending invite to !early:hs"));
  // The given ID is used as it is: no whoami.
  for (const auto& request : homeserver_->requests()) {
    EXPECT_EQ(request.target.find("whoami"), std::string::npos);
  }
}

TEST_F(MatrixSyncerTest, IgnoresRoomsJoinedLaterUntilAdded) {
  start();
  // "!a..." sorts before "!joined...": within one answer the room is visited before the
  // marker, so once the marker arrives the unseen message has been passed over.
  homeserver_->createRoom("!a-later:hs");
  homeserver_->join("!a-later:hs", kMe);  // joined elsewhere, not through the loop
  homeserver_->postMessage("!a-later:hs", "@alice:hs", "unseen");
  homeserver_->postMessage("!joined:hs", "@alice:hs", "marker");
  ASSERT_TRUE(waitForDelivered(1));
  // Called while the loop runs. Adding the room does not bring "unseen" back, since the sync token
  // has already moved past it; only what is posted from here on is delivered.
  syncer_->AddRoom("!a-later:hs");
  homeserver_->postMessage("!a-later:hs", "@alice:hs", "seen");
  ASSERT_TRUE(waitForDelivered(2));
  EXPECT_EQ(delivered(), (std::vector<Delivered>{{"!joined:hs", "@alice:hs", "marker"},
                                                 {"!a-later:hs", "@alice:hs", "seen"}}));
}

TEST_F(MatrixSyncerTest, DropsSendersOffTheAllowList) {
  start("", {"@alice:hs"});
  // Posted before the allowed message, so when "hello" arrives this one has already been dropped
  // and its log line written.
  homeserver_->postMessage("!joined:hs", "@mallory:hs", "let me in");
  homeserver_->postMessage("!joined:hs", "@alice:hs", "hello");
  ASSERT_TRUE(waitForDelivered(1));
  EXPECT_EQ(delivered(), (std::vector<Delivered>{{"!joined:hs", "@alice:hs", "hello"}}));
  EXPECT_TRUE(logged("matrix sync: dropping message from unlisted sender @mallory:hs"));
}

TEST_F(MatrixSyncerTest, ALongPollThatEndsAfterTheStopDeliversNothing) {
  start();
  // Wait until the loop's first long-poll has reached the homeserver.
  auto polling = [this] {
    for (const auto& request : homeserver_->requests()) {
      // The initial sync is sent without a since parameter, so a request that carries one comes
      // from the loop itself.
      if (request.target.find("since=") != std::string::npos) return true;
    }
    return false;
  };
  // The homeserver's request list does not signal changed_, so it is polled: up to 2000 times 5
  // ms, about ten seconds.
  for (int i = 0; i < 2000 && !polling(); ++i) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(polling());
  // Cancels the token directly instead of calling stop(), which would also destroy the homeserver;
  // here the long-poll must end with a real answer that holds a message.
  stop_.cancel();
  homeserver_->postMessage("!joined:hs", "@alice:hs", "too late");  // ends the long-poll
  ASSERT_TRUE(waitUntil([this] { return returned_; }));
  EXPECT_EQ(delivered(), std::vector<Delivered>{});
}

TEST_F(MatrixSyncerTest, AnUnknownTokenStopsTheStart) {
  // The token belongs to no user, and the empty ID makes Run ask whoami, which fails before any
  // sync. No message can arrive, so the callback may be null, and Run can be called on the test's
  // own thread because it throws at once.
  syncer_ = newMatrixSyncer(client("revoked"), "", false, nullptr);
  try {
    syncer_->Run(stop_);
    FAIL() << "Run returned";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
              R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})");
  }
}

TEST_F(MatrixSyncerTest, RetriesAfterSyncErrorsAndStopsAtOnceWhenCancelledWhileWaiting) {
  start();
  // Copied now because homeserver_ is null after the reset; the last check needs the address.
  const std::string url = homeserver_->url();
  homeserver_.reset();  // the homeserver goes away under the running loop
  // Searches log_ directly, since mu_ is already held here.
  ASSERT_TRUE(waitUntil([this] {
    return std::any_of(log_.begin(), log_.end(), [](const std::string& line) {
      return line.starts_with("matrix sync: sync error: Get \"") &&
             line.ends_with(" — retrying in 5s");
    });
  }));
  stop_.cancel();
  // Within the 5-second wait: Run returns without another attempt.
  ASSERT_TRUE(waitUntil([this] { return returned_; }));
  // A sync error inside the loop is logged and retried; only a failed start makes Run throw.
  EXPECT_EQ(runError_, "");
  EXPECT_NE(log().back().find(url), std::string::npos);
}

// The request shapes, seen by a recording server.
TEST(MatrixSyncClientTest, SendsTheBearerTokenQueryAndEscapedPaths) {
  FakeHttpServer server;
  server.on("GET", "/_matrix/client/v3/sync",
            FakeHttpServer::json(200, R"({"next_batch":"s9","rooms":{"join":{},"invite":{}}})"));
  // This server matches its routes against the decoded path, while the recorded target below keeps
  // the escaped form, "%21abc:hs".
  server.on("POST", "/_matrix/client/v3/join/!abc:hs", FakeHttpServer::json(200, "{}"));
  server.on("GET", "/_matrix/client/v3/account/whoami",
            FakeHttpServer::reply(500, "  down for maintenance\n"));
  MatrixSyncClient client(server.url(), "tok",
                          std::make_shared<net::HttpClient>(milliseconds(kMatrixSyncTimeout)));

  EXPECT_EQ(client.sync("s1 2").nextBatch, "s9");
  EXPECT_EQ(client.sync("").nextBatch, "s9");
  client.joinRoom("!abc:hs");
  try {
    client.whoami();
    FAIL() << "whoami succeeded";
  } catch (const Error& e) {
    // The blanks around the response body are trimmed before it becomes part of the message.
    EXPECT_EQ(std::string(e.what()),
              "Matrix GET /_matrix/client/v3/account/whoami: HTTP 500: down for maintenance");
  }

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // In the query a space becomes "+". The next check shows that an empty token leaves the
  // parameter out altogether instead of sending "since=".
  EXPECT_EQ(requests[0].target, "/_matrix/client/v3/sync?since=s1+2&timeout=8000");
  EXPECT_EQ(requests[1].target, "/_matrix/client/v3/sync?timeout=8000");
  EXPECT_EQ(requests[2].target, "/_matrix/client/v3/join/%21abc:hs");
  EXPECT_EQ(requests[2].body, "{}");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "");
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer tok");
}

TEST(DecodeSyncResponseTest, ReadsTheMembersTheLoopUsesAndRejectsOtherShapes) {
  const MatrixSyncResponse answer = decodeSyncResponse(R"({
    "next_batch": "s5", "account_data": {},
    "rooms": {"join": {"!a:hs": {"timeline": {"events": [
                 {"type": "m.room.message", "sender": "@x:hs", "content": {"msgtype": "m.text", "body": "hi"}},
                 {"type": "m.room.member", "sender": "@y:hs"}]}},
                       "!b:hs": {}},
              "invite": {"!c:hs": {"invite_state": {}}}}})");
  EXPECT_EQ(answer.nextBatch, "s5");
  ASSERT_EQ(answer.join.size(), 2u);
  EXPECT_EQ(answer.join[0].roomId, "!a:hs");
  ASSERT_EQ(answer.join[0].timeline.size(), 2u);
  EXPECT_EQ(answer.join[0].timeline[0].sender, "@x:hs");
  // The content is kept as JSON text written anew: the blanks are gone and "body" now precedes
  // "msgtype". Compare against this form, not against the input.
  EXPECT_EQ(answer.join[0].timeline[0].content, R"({"body":"hi","msgtype":"m.text"})");
  EXPECT_EQ(answer.join[0].timeline[1].type, "m.room.member");
  // A joined room without a timeline is valid and yields no events.
  EXPECT_TRUE(answer.join[1].timeline.empty());
  EXPECT_EQ(answer.invite, std::vector<std::string>{"!c:hs"});

  // In turn: no JSON at all, a top level that is no object, a numeric token, an array where the
  // rooms' object belongs, and a numeric event type.
  for (const char* bad : {"", "[]", R"({"next_batch":5})", R"({"rooms":{"join":[]}})",
                          R"({"rooms":{"join":{"!a":{"timeline":{"events":[{"type":1}]}}}}})"}) {
    SCOPED_TRACE(bad);
    try {
      decodeSyncResponse(bad);
      // Records the failure without leaving the test, so the remaining inputs are still tried; the
      // trace above names the one at fault.
      ADD_FAILURE() << "decoded";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("parsing sync response: ")) << e.what();
    }
  }
}

// A batch whose message content nests 200,000 deep once killed the loop, which after a restart
// asked for the same batch again. Now the batch is logged and passed over by its next_batch,
// and the following batch is delivered.
TEST(MatrixSyncerBatchTest, ABatchThatCannotBeDecodedIsLoggedAndPassedOver) {
  // The brackets balance, so the text is well-formed JSON and depth is the only reason to refuse
  // it.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  FakeHttpServer server;
  server.on("GET", "/_matrix/client/v3/sync", [&](const testing::RecordedRequest& request) {
    auto batch = [](const std::string& next, const std::string& timeline) {
      // The token stands behind the events, so it can be found only by getting past the content
      // that is nested too deeply.
      return R"({"rooms":{"join":{"!r:hs":{"timeline":{"events":[)" + timeline +
             R"(]}}}},"next_batch":")" + next + "\"}";
    };
    auto message = [](const std::string& content) {
      return R"({"type":"m.room.message","sender":"@alice:hs","content":)" + content + "}";
    };
    std::string body;
    // The answers form a chain: no token leads to s1, s1 to the deep batch and s2, s2 to "after"
    // and s3, and s3 to empty batches that repeat s3 until the stop. The test for a bare "since="
    // has to come after those for s1 and s2, which it would match too.
    if (request.target.find("since=s1") != std::string::npos) {
      body = batch("s2", message(R"({"msgtype":"m.text","body":"lost","x":)" + deep + "}"));
    } else if (request.target.find("since=s2") != std::string::npos) {
      body = batch("s3", message(R"({"msgtype":"m.text","body":"after"})"));
    } else if (request.target.find("since=") != std::string::npos) {
      body = batch("s3", "");
    } else {
      body = batch("s1", "");
    }
    return FakeHttpServer::json(200, body);
  });
  // The callbacks hold references to these locals, so the loop must be joined before the test
  // ends.
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> texts, lines;
  auto syncer = newMatrixSyncer(
      MatrixSyncClient(server.url(), "tok", std::make_shared<net::HttpClient>(seconds(10))), kMe,
      false, [&](const std::string&, const std::string&, const std::string& text) {
        std::lock_guard lock(mu);
        texts.push_back(text);
        changed.notify_all();
      });
  syncer->setLogf([&](const std::string& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  CancellationToken stop;
  std::thread loop([&] { syncer->Run(stop); });
  {
    std::unique_lock lock(mu);
    // An EXPECT and not an ASSERT: returning here would skip the cancel and the join and destroy a
    // running std::thread, which terminates the process.
    EXPECT_TRUE(changed.wait_for(lock, seconds(20), [&] { return !texts.empty(); }));
  }
  stop.cancel();
  loop.join();
  EXPECT_EQ(texts, std::vector<std::string>{"after"});
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "matrix sync: skipping batch: parsing sync response: JSON nested deeper "
                      "than 256 levels"),
            lines.end());
  const auto asked = server.requests("GET", "/_matrix/client/v3/sync");
  // A loop that kept its old token after the failure would ask for s1 again, so exactly one such
  // request proves that it moved on.
  EXPECT_EQ(
      std::count_if(asked.begin(), asked.end(),
                    [](const auto& r) { return r.target.find("since=s1") != std::string::npos; }),
      1);
}

}  // namespace
}  // namespace vorna
