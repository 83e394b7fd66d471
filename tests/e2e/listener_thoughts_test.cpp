// /thoughts of agent wakeup: the session log of the slot as server-sent events.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "listener_fixture.h"

namespace vorna::testing {
namespace {

// Drives a listener process over HTTP while the test itself plays the session that writes the log.
// append() adds bytes to the log, the client collects the response in one growing body, and the
// waits in between keep the steps in order: connect while no log exists, then write, then compare.
// The stream is closed before the listener is terminated.
void append(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
}

// Waits until process `pid` has a descriptor open on `path` whose read position is at the
// file's end: it has read everything written so far.
bool waitUntilReadToEnd(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (int i = 0; i < 2000; ++i) {
    const auto size = std::filesystem::file_size(path);
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
      if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
      std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
      std::string key;
      uintmax_t pos = 0;
      if (info >> key >> pos && key == "pos:" && pos == size) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ListenerTest, ThoughtsFollowsTheSessionLogAsServerSentEvents) {
  const std::string sessionLog = "/tmp/claude-" + slot_ + ".log";
  std::filesystem::remove(sessionLog);
  RemoveOnExit cleanup{sessionLog};
  ServiceProcess listener = start();

  EventStreamClient client(port_, "/thoughts");
  // Every two seconds while there is no log yet.
  ASSERT_TRUE(client.waitFor(": waiting for session\n\n: waiting for session\n\n"));
  for (const char* header : {"HTTP/1.1 200 OK\r\n", "Content-Type: text/event-stream\r\n",
                             "Cache-Control: no-cache\r\n", "X-Accel-Buffering: no\r\n"}) {
    EXPECT_NE(client.head().find(header), std::string::npos) << header << client.head();
  }

  const std::string assistant =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"a<b"}]}})";
  append(sessionLog,
         "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"sess-1\"}\n"
         "plain text\n"
         "\x1b[32mhello\x1b[0m\n"
         "{\"type\":\"system\",\"subtype\":\"other\"}\n"
         "\x1b[?25l{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"done\"}\r\n" +
             assistant.substr(0, 40));
  ASSERT_TRUE(client.waitFor("done"));
  // The listener has read the half record (a poll saw it) before the rest is written.
  ASSERT_TRUE(waitUntilReadToEnd(listener.pid(), sessionLog));
  append(sessionLog, assistant.substr(40) + "\n");
  ASSERT_TRUE(client.waitFor(R"("kind":"assistant"})"));

  const std::string& body = client.body();
  const size_t start = body.find(": connected\n\n");
  ASSERT_NE(start, std::string::npos);
  std::string events = body.substr(start);
  for (size_t k; (k = events.find(": \n\n")) != std::string::npos;) events.erase(k, 4);
  EXPECT_EQ(
      events,
      ": connected\n\n"
      "data: {\"kind\":\"init\",\"session_id\":\"sess-1\"}\n\n"
      "data: {\"kind\":\"result\",\"result\":\"done\",\"subtype\":\"success\"}\n\n"
      "data: {\"content\":[{\"type\":\"text\",\"text\":\"a\\u003cb\"}],\"kind\":\"assistant\"}"
      "\n\n");
  EXPECT_EQ(body.substr(0, start).find_first_not_of(": waiting for session\n"), std::string::npos);

  // An idle stream gets a keep-alive comment fifteen seconds after connecting.
  EXPECT_TRUE(client.waitFor(": \n\n", start, std::chrono::seconds(25)));
  client.close();
  ASSERT_TRUE(terminate(listener).has_value());
}

}  // namespace
}  // namespace vorna::testing
