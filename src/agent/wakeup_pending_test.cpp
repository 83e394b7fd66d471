/*
 * Tests the pending buffer and the JSON answer built from what it held. The queue tests drive time
 * by hand: each queue reads a fake clock through a callback, so a test moves the clock between a
 * drain and the next event to land on either side of the quiet period. The answer tests skip the
 * queue and pass event texts straight to pendingAnswer, comparing the whole output for both kinds
 * of reader.
 */
#include "agent/wakeup_pending.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace vorna {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// The returned callback holds a pointer to this object, so the clock must outlive every queue
// using it and must not be copied in its place. Changing `now` is then seen by the queue's next
// call.
struct FakeClock {
  Time now = Time(std::chrono::hours(1000));
  PendingQueue::Clock fn() {
    return [this] { return now; };
  }
};

TEST(PendingQueueTest, DrainReturnsEventsInArrivalOrderAndEmptiesTheBuffer) {
  FakeClock clock;
  PendingQueue queue(minutes(10), clock.fn());
  EXPECT_EQ(queue.Drain(), std::vector<std::string>{});
  // Nothing is kept for ten minutes after a drain, even an empty one.
  queue.Enqueue("a");
  EXPECT_EQ(queue.Drain(), std::vector<std::string>{});
}

TEST(PendingQueueTest, KeepsEventsOnlyMoreThanTheTTLAfterTheLastDrain) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds sinceDrain;
    bool kept;
  };
  const Case cases[] = {
      {"right after the drain", seconds(0), false},
      {"exactly ten minutes after", minutes(10), false},
      {"ten minutes and a second after", minutes(10) + seconds(1), true},
      {"ten minutes and a nanosecond after", minutes(10) + std::chrono::nanoseconds(1), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    PendingQueue queue(minutes(10), clock.fn());
    // Kept although the clock has not moved: the quiet period counts from a drain, and there has
    // been none yet.
    queue.Enqueue("before");
    EXPECT_EQ(queue.Drain(), std::vector<std::string>{"before"});
    // The drain above recorded the old `now`, so this shift is exactly the age of that drain when
    // "late" arrives. An age equal to the TTL still drops the event; one nanosecond more keeps it.
    clock.now += c.sinceDrain;
    queue.Enqueue("late");
    EXPECT_EQ(queue.Drain(),
              c.kept ? std::vector<std::string>{"late"} : std::vector<std::string>{});
  }
}

TEST(PendingQueueTest, DropsTheOldestBeyondEitherBound) {
  FakeClock clock;
  PendingQueue byCount(minutes(10), clock.fn(), {.maxEvents = 3, .maxBytes = 1000});
  for (const char* event : {"1", "2", "3"}) EXPECT_EQ(byCount.Enqueue(event), 0u);
  EXPECT_EQ(byCount.Enqueue("4"), 1u);
  EXPECT_EQ(byCount.Drain(), (std::vector<std::string>{"2", "3", "4"}));

  // The drain of byCount does not silence this queue although both share a clock, because each
  // queue records its own drains.
  PendingQueue byBytes(minutes(10), clock.fn(), {.maxEvents = 100, .maxBytes = 10});
  EXPECT_EQ(byBytes.Enqueue("aaaa"), 0u);
  EXPECT_EQ(byBytes.Enqueue("bbbb"), 0u);
  EXPECT_EQ(byBytes.Enqueue("cccccc"), 1u);  // 14 bytes would not fit, 10 do
  EXPECT_EQ(byBytes.Drain(), (std::vector<std::string>{"bbbb", "cccccc"}));
}

TEST(PendingAnswerTest, IsAlwaysAJSONArrayOfCompactEvents) {
  struct Case {
    std::vector<std::string> events;
    std::string want;
  };
  // Compacting drops whitespace between tokens but keeps the spelling of numbers (1.0 stays 1.0)
  // and writes < and & as escapes. Empty or truncated bodies come out as strings, so one bad event
  // cannot break the array.
  const Case cases[] = {
      {{}, "[]\n"},
      {{"{ \"event\" : \"stop\",\n \"issue\": 4 }"}, "[{\"event\":\"stop\",\"issue\":4}]\n"},
      {{"{\"comment\":\"a<b & 1.0\"}", "[1.0, 2]"},
       "[{\"comment\":\"a\\u003cb \\u0026 1.0\"},[1.0,2]]\n"},
      {{"not json", "", "{\"a\":"}, "[\"not json\",\"\",\"{\\\"a\\\":\"]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(pendingAnswer(c.events), c.want);
  }
}

TEST(PendingAnswerTest, ARemoteReaderGetsEveryEventWithoutItsTokenMembers) {
  struct Case {
    std::string event;
    std::string remote;  // the local reader gets compactJson(event)
  };
  const Case cases[] = {
      {R"({"event":"dispatch","forgejo_token":"ft","intent":"x","matrix_bot_token":"mb"})",
       R"({"event":"dispatch","intent":"x"})"},
      // Any "_token" member, also spelled with escapes; "token" and nested members stay.
      {R"({ "a_token" : {"x":[1,"}"]}, "forgejo\u005ftoken":"t", "token":1, "n":{"b_token":2}})",
       R"({"token":1,"n":{"b_token":2}})"},
      {R"({"forgejo_token":"only"})", "{}"},
      {R"({"event":"stop","issue":4,"s":"a,\"b_token\":1"})",
       R"({"event":"stop","issue":4,"s":"a,\"b_token\":1"})"},
      {R"(["forgejo_token"])", R"(["forgejo_token"])"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(pendingAnswer({c.event}, PendingReader::kRemote), "[" + c.remote + "]\n");
    // The local answer is the plain compact form, token members included.
    EXPECT_EQ(pendingAnswer({c.event}, PendingReader::kLocal), "[" + compactJson(c.event) + "]\n");
  }
  // Deep nesting beside a token member is copied, not recursed into.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The removed member comes first, so its comma must go too, while all 200,000 brackets stay.
  EXPECT_EQ(pendingAnswer({"{\"x_token\":1,\"d\":" + deep + "}"}, PendingReader::kRemote),
            "[{\"d\":" + deep + "}]\n");
}

}  // namespace
}  // namespace vorna
