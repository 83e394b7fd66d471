#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <vector>

namespace vorna {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2024-05-01T10:00:00Z
constexpr system_clock::time_point kMayFirst{seconds(1714557600)};

TEST(LineLoggerTest, PrefixesLocalDateAndTime) {
  std::ostringstream out;
  LineLogger logger(out, [] { return Timestamp{kMayFirst + seconds(65), 2 * 3600}; });
  logger.log("dispatcher: listening on :18081");
  logger.log("dispatcher: already ends in a newline\n");
  logger.log("");
  EXPECT_EQ(out.str(),
            "2024/05/01 12:01:05 dispatcher: listening on :18081\n"
            "2024/05/01 12:01:05 dispatcher: already ends in a newline\n"
            "2024/05/01 12:01:05 \n");
}

TEST(LineWriterTest, WritesPlainLinesToStreamsAndDescriptors) {
  std::ostringstream out;
  LineWriter writer(out);
  writer.line("WAKEUP {\"event\":\"stop\"}");
  writer.line(std::string("second\n"));
  writer.line("");
  EXPECT_EQ(out.str(), "WAKEUP {\"event\":\"stop\"}\nsecond\n\n");

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    LineWriter toFd(fds[1]);
    toFd.line("one");
    toFd.line(std::string_view("two\n"));
  }
  close(fds[1]);
  std::string read;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read.append(buffer, n);
  close(fds[0]);
  EXPECT_EQ(read, "one\ntwo\n");
}

TEST(LineWriterTest, ConcurrentWritersNeverInterleaveWithinALine) {
  std::ostringstream out;
  LineLogger logger(out, [] { return Timestamp{kMayFirst, 0}; });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      const std::string text = "writer " + std::to_string(t) + " " + std::string(300, 'a' + t);
      for (int i = 0; i < kLines; ++i) logger.log(text);
    });
  }
  for (std::thread& t : threads) t.join();

  std::istringstream lines(out.str());
  std::vector<int> counts(kThreads);
  int total = 0;
  for (std::string line; std::getline(lines, line); ++total) {
    const std::string prefix = "2024/05/01 10:00:00 writer ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const int t = line[prefix.size()] - '0';
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(line, prefix + std::to_string(t) + " " + std::string(300, 'a' + t));
    ++counts[t];
  }
  EXPECT_EQ(total, kThreads * kLines);
  for (int count : counts) EXPECT_EQ(count, kLines);
}

}  // namespace
}  // namespace vorna
