#include "agent/thoughts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/http_server.h"
#include "support/sandbox.h"

namespace vorna {
namespace {

TEST(StripANSITest, RemovesCarriageReturnsAndEscapeSequences) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"\x1b[32mhello\x1b[0m", "hello"},
      {"\x1b[?25l{\"a\":1}", "{\"a\":1}"},
      {"a\r\nb\r", "a\nb"},
      {"\x1b[1;31;4mX", "X"},
      {"\x1b[<5;6M.", "."},  // private prefix, digits and ";" and the final byte
      {"x\x1b", "x"},        // an escape as the last byte ends the line
      {"x\x1b[", "x"},       // a sequence cut short
      {"x\x1b[12", "x"},
      {"a\x1b"
       "Bc",
       "ac"},              // escape and one other byte
      {"a\x1b[[b", "ab"},  // "[" as the final byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(stripANSI(c.in), c.want);
  }
}

TEST(FormatThoughtEventTest, MapsRecordsOfInterest) {
  struct Case {
    std::string record;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text", "text":"a < b & c"}]}})",
       R"({"content":[{"type":"text","text":"a \u003c b \u0026 c"}],"kind":"assistant"})"},
      {R"({"type":"user","message":{"content":"hi"}})", R"({"content":"hi","kind":"user"})"},
      {R"({"type":"assistant","message":{"role":"assistant"}})",
       R"({"content":null,"kind":"assistant"})"},
      // numbers and escapes stay as written
      {R"({"type":"user","message":{"content":{"n":1.0,"e":"\u00e9"}}})",
       R"({"content":{"n":1.0,"e":"\u00e9"},"kind":"user"})"},
      {R"({"type":"tool","tool_use_id":"t1","content":"out","is_error":true})",
       R"({"content":"out","is_error":true,"kind":"tool_result","tool_use_id":"t1"})"},
      {R"({"type":"tool"})",
       R"({"content":null,"is_error":false,"kind":"tool_result","tool_use_id":""})"},
      {R"({"type":"result","subtype":"success","result":"<done>"})",
       R"({"kind":"result","result":"\u003cdone\u003e","subtype":"success"})"},
      {R"({"type":"system","subtype":"init","session_id":"s-1","tools":[]})",
       R"({"kind":"init","session_id":"s-1"})"},
      {R"({"type":"system","subtype":"other"})", ""},
      {R"({"type":"assistant"})", ""},
      {R"({"type":"assistant","message":null})", ""},
      {R"({"type":"stream_event"})", ""},
      {R"({"type":"result","result":5})", ""},  // a member of the wrong type: not decodable
      {R"({"type":"user","message":"text"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(formatThoughtEvent(c.record), c.want);
  }
}

TEST(ThoughtsLineReaderTest, EmitsOneBlockPerCompleteRecordLine) {
  ThoughtsLineReader reader;
  std::string blocks;
  reader.feed("{\"type\":\"result\",\"subtype\":\"success\",", blocks);
  EXPECT_EQ(blocks, "");  // held back until the newline
  // One feed completes the held record and brings two lines that yield nothing: plain text, and
  // coloured text that is not JSON once stripped. The carriage return before the newline must not
  // spoil the record.
  reader.feed("\"result\":\"done\"}\r\nnot json\n\x1b[32mhello\x1b[0m\n", blocks);
  // The escape code comes before the brace, so this record is found just because stripping runs
  // before the first-character test.
  reader.feed("\x1b[?25l{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\"}\n", blocks);
  reader.feed("{\"type\":\"result\"", blocks);  // still partial
  EXPECT_EQ(blocks,
            "data: {\"kind\":\"result\",\"result\":\"done\",\"subtype\":\"success\"}\n\n"
            "data: {\"kind\":\"init\",\"session_id\":\"s\"}\n\n");
}

TEST(ThoughtsLineReaderTest, DropsALineLongerThanTheBoundAndGoesOnWithTheNext) {
  ThoughtsLineReader reader;
  std::string blocks;
  const std::string record = "{\"type\":\"result\",\"subtype\":\"x\",\"result\":\"";
  reader.feed(record, blocks);
  const std::string filler(64 * 1024, 'a');
  for (size_t fed = 0; fed <= ThoughtsLineReader::kMaxLineBytes; fed += filler.size()) {
    reader.feed(filler, blocks);
  }
  reader.feed(filler + "\"}\n" + record + "next\"}\n", blocks);
  EXPECT_EQ(blocks, "data: {\"kind\":\"result\",\"result\":\"next\",\"subtype\":\"x\"}\n\n");
}

// A stream that records what it is sent; "gone" ends every wait at once.
class RecordingStream : public net::ResponseStream {
 public:
  bool write(std::string_view piece) override {
    std::lock_guard lock(mu_);
    sent_ += piece;
    largest_ = std::max(largest_, piece.size());
    if (++writes_ == stopAfter_) stopping_ = true;
    changed_.notify_all();
    return !gone_;
  }
  bool clientGone() override {
    std::lock_guard lock(mu_);
    return gone_;
  }
  bool shuttingDown() override {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  bool waitFor(std::chrono::milliseconds duration) override {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, duration, [this] { return gone_; });
  }

  void disconnect() {
    std::lock_guard lock(mu_);
    gone_ = true;
    changed_.notify_all();
  }
  // Waits until the text sent so far contains `text`.
  bool waitForText(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return sent_.find(text) != std::string::npos; });
  }
  std::string sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t largestWrite() {
    std::lock_guard lock(mu_);
    return largest_;
  }
  // The server shuts down once this many pieces were written.
  void stopAfterWrites(int count) {
    std::lock_guard lock(mu_);
    stopAfter_ = count;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::string sent_;
  bool gone_ = false;
  bool stopping_ = false;
  size_t largest_ = 0;
  int writes_ = 0;
  int stopAfter_ = -1;
};

class TailThoughtsTest : public ::testing::Test {
 protected:
  void append(const std::string& bytes) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the tail can see the bytes at once. Opening for append also creates the file the
    // first time.
    std::ofstream(path_, std::ios::app | std::ios::binary) << bytes;
  }

  testing::Sandbox sandbox_;
  std::string path_ = sandbox_.path("claude.log").string();
  // In member order: 20 ms between attempts to open, 10 ms between polls, 150 ms between
  // keep-alives. Short values keep the test quick.
  ThoughtsTiming fast_{std::chrono::milliseconds(20), std::chrono::milliseconds(10),
                       std::chrono::milliseconds(150)};
};

TEST_F(TailThoughtsTest, WaitsForTheLogThenFollowsItFromTheStart) {
  RecordingStream stream;
  std::thread tail([&] { tailThoughts(stream, path_, fast_); });
  // Two waiting lines in a row prove that opening is retried. The log does not exist yet at this
  // point.
  ASSERT_TRUE(stream.waitForText(": waiting for session\n\n: waiting for session\n\n"));

  // Ends in the middle of the second record, which the next append completes, so the tail has to
  // carry the partial line from one poll to another.
  append("{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"first\"}\n{\"type\":");
  ASSERT_TRUE(stream.waitForText("first"));
  append("\"result\",\"subtype\":\"success\",\"result\":\"second\"}\n");
  ASSERT_TRUE(stream.waitForText("second"));
  ASSERT_TRUE(stream.waitForText(": \n\n"));  // keep-alive
  stream.disconnect();
  tail.join();

  const std::string sent = stream.sent();
  const std::string connected = ": connected\n\n";
  const size_t at = sent.find(connected);
  ASSERT_NE(at, std::string::npos);
  // find_first_not_of takes its argument as a set of characters: nothing outside the letters and
  // marks of the waiting line may come before ": connected".
  EXPECT_EQ(sent.substr(0, at).find_first_not_of(": waiting for session\n\n"), std::string::npos)
      << sent;
  std::string events = sent.substr(at + connected.size());
  // Keep-alives can fall between data blocks at moments that depend on timing, so each one (4
  // bytes) is cut out before the exact comparison.
  for (size_t k; (k = events.find(": \n\n")) != std::string::npos;) events.erase(k, 4);
  EXPECT_EQ(events,
            "data: {\"kind\":\"result\",\"result\":\"first\",\"subtype\":\"success\"}\n\n"
            "data: {\"kind\":\"result\",\"result\":\"second\",\"subtype\":\"success\"}\n\n");
}

TEST_F(TailThoughtsTest, ALargeLogGoesOutInBoundedPiecesAndAStopEndsItBetweenThem) {
  const std::string record =
      "{\"type\":\"result\",\"subtype\":\"s\",\"result\":\"" + std::string(200, 'r') + "\"}\n";
  std::string log;
  while (log.size() < (size_t{4} << 20)) log += record;
  append(log);
  // A piece may pass the size by what one read of the file completes (4 KiB of records).
  const size_t piece = kThoughtsPieceBytes + 4096 + std::string("data: \n\n").size() +
                       formatThoughtEvent(record).size();

  RecordingStream stream;
  stream.stopAfterWrites(4);           // ": connected" and three pieces
  tailThoughts(stream, path_, fast_);  // returns on its own once the server stops
  EXPECT_LE(stream.largestWrite(), piece);
  // What was rendered stopped at the stop: the pieces written, not the whole log.
  EXPECT_LE(stream.sent().size(), 3 * piece + 64);
  EXPECT_GE(stream.sent().size(), 3 * kThoughtsPieceBytes);
}

TEST_F(TailThoughtsTest, ReturnsWhenTheClientGoesAwayWhileWaitingForTheLog) {
  RecordingStream stream;
  // Uses the default timing, where a round of waiting lasts 2 s, to show that a disconnect
  // interrupts the wait itself.
  std::thread tail([&] { tailThoughts(stream, path_, ThoughtsTiming{}); });
  ASSERT_TRUE(stream.waitForText(": waiting for session\n\n"));
  stream.disconnect();
  tail.join();  // without the disconnect this would wait 2 s per round, forever
  // Exactly one waiting line: the tail returned from its first wait without another attempt to
  // open the file.
  EXPECT_EQ(stream.sent(), ": waiting for session\n\n");
}

}  // namespace
}  // namespace vorna
