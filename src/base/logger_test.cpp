/*
 * Checks line output to string streams, a pipe and a temporary file, including writes that fail
 * halfway and loggers shared by threads. Fixed clocks make the timestamps predictable. The
 * failures are real system errors, provoked by a nearly full pipe and a file size limit.
 */
#include "base/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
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
  // 10:00:00 UTC plus 65 seconds is 10:01:05, and the offset of two hours makes it 12:01:05.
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
  // The writer does not close its descriptor. With the write end still open, the read loop below
  // would block instead of seeing the end.
  close(fds[1]);
  std::string read;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) read.append(buffer, n);
  close(fds[0]);
  EXPECT_EQ(read, "one\ntwo\n");
}

// Stops at end of file or on an error. A non-blocking pipe that is empty gives an error, so the
// write end may stay open there.
std::string drain(int fd) {
  std::string read;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) read.append(buffer, n);
  return read;
}

TEST(LineWriterTest, ALineThatCannotBeWrittenWholeLeavesNoHalfLineBeforeTheNext) {
  // A pipe that holds only part of the line (one free page, a line longer than that): what
  // went out is ended before the next line.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const size_t capacity = static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ));
  ASSERT_GT(capacity, 8192u);
  LineWriter toPipe(fds[1]);
  // With its newline the filler leaves exactly 4096 bytes free: a pipe of 65536 bytes gets 61440.
  // The next line then goes out in part, and the following write fails with EAGAIN.
  const std::string filler(capacity - 4096 - 1, 'a');
  ASSERT_TRUE(toPipe.line(filler));
  EXPECT_FALSE(toPipe.line(std::string(10000, 'b')));
  EXPECT_EQ(toPipe.lastError(), EAGAIN);
  const std::string first = drain(fds[0]);
  const std::string expected = filler + "\n" + std::string(4096, 'b');
  EXPECT_TRUE(first == expected) << first.size() << " bytes read, " << expected.size()
                                 << " expected";
  // A pipe cannot be cut back, so the missing newline is sent ahead of this line.
  EXPECT_TRUE(toPipe.line("next"));
  EXPECT_EQ(drain(fds[0]), "\nnext\n");
  close(fds[0]);
  close(fds[1]);

  // A file opened for appending that stops growing (a full disk, here a size limit): the
  // part of the line that went out is cut back.
  char path[] = "/tmp/vorna-linewriter-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp does not set O_APPEND, and the writer cuts a line back only when it finds that flag.
  ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
  LineWriter toFile(fd);
  ASSERT_TRUE(toFile.line("first"));
  struct sigaction ignore {
  }, previous{};
  // By default SIGXFSZ ends the process; ignored, it lets write report EFBIG.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  // "first\n" takes 6 bytes, so 5 of the next line's 11 bytes fit before the limit stops it.
  limited.rlim_cur = 11;
  setrlimit(RLIMIT_FSIZE, &limited);
  const bool written = toFile.line("0123456789");
  const int error = toFile.lastError();
  // Limit and signal handler are restored before the checks, so the file can grow again for
  // "next".
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_FALSE(written);
  EXPECT_EQ(error, EFBIG);
  EXPECT_TRUE(toFile.line("next"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\nnext\n");
  close(fd);
  unlink(path);
}

TEST(LineWriterTest, ConcurrentWritersNeverInterleaveWithinALine) {
  std::ostringstream out;
  LineLogger logger(out, [] { return Timestamp{kMayFirst, 0}; });
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // A different letter for each thread, repeated 300 times, makes any mixing visible.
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
    // One digit is enough because there are fewer than ten threads; the two asserts keep the index
    // within counts.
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
