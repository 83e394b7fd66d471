/*
 * Runs real programs through startProcess, its wrappers and runPipeline, and compares output, exit
 * status and error text with exact values. It relies on a POSIX shell and on Linux's /proc, which
 * shows what a child inherited or whether a process still runs. Most tests describe a Command, run
 * it to its end and then check the result; a few change this process's own signals or descriptors
 * first and put them back afterwards.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_util.h"
#include "sys/process_runner.h"

namespace vorna::sys {
namespace {

Command shell(const std::string& script) {
  Command c;
  c.argv = {"/bin/sh", "-c", script};
  return c;
}

// Uses runChecked so that a bad exit status and a failure to start both arrive as an exception.
std::string errorOf(const Command& command) {
  return testing::errorOf([&] { runChecked(command); });
}

TEST(ProcessTest, RunsWithEnvironmentDirectoryAndInput) {
  struct Case {
    std::string name;
    Command command;
    std::string out, err;
    int code;
  };
  Command envOverride = shell("echo \"$A-$B-$HOME\"");
  envOverride.baseEnvironment = BaseEnvironment::kEmpty;
  // The second A replaces the first and HOME is unset on the empty base, so the script prints
  // "2-x-".
  envOverride.env = {{"A", "1"}, {"B", "x"}, {"A", "2"}};
  Command inherited = shell("echo \"$PATH\"");
  Command inDir = shell("pwd");
  inDir.dir = "/";
  Command withInput = shell("tr a-z A-Z; echo done >&2");
  withInput.stdinData = "hello\n";
  Command noInput = shell("cat; echo eof");  // the null device: end of file at once
  std::vector<Case> cases = {
      {"streams and exit code", shell("echo out; echo err >&2; exit 3"), "out\n", "err\n", 3},
      {"environment entries, last wins", envOverride, "2-x-\n", "", 0},
      {"inherited environment", inherited, std::string(getenv("PATH")) + "\n", "", 0},
      {"working directory", inDir, "/\n", "", 0},
      {"standard input", withInput, "HELLO\n", "done\n", 0},
      {"no standard input", noInput, "eof\n", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = runProcess(c.command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status.code, c.code);
  }
}

TEST(ProcessTest, LargeInputAndOutputDoNotDeadlock) {
  // 4 MiB is far more than a pipe holds by default, so cat blocks on its output unless the parent
  // reads while it is still writing.
  std::string input(4 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4096) input[i] = '\n';
  // The error stream starts only once cat has seen end of file, so the parent must close the input
  // pipe after the last byte and go on reading.
  Command echo = shell("cat; head -c 3000000 /dev/zero | tr '\\0' e >&2");
  echo.stdinData = input;
  ProcessResult r = runChecked(echo);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(3000000, 'e'));

  // A child that never reads its input: the rest is dropped, the parent is not hurt.
  Command deaf = shell("exit 0");
  deaf.stdinData = input;
  // The I/O thread blocks SIGPIPE, so a write to the closed pipe fails with EPIPE and drops the
  // input instead of ending this process.
  EXPECT_TRUE(runProcess(deaf).status.success());
}

TEST(ProcessTest, TheChildsEndEndsTheWaitThoughABackgroundProcessHoldsItsInput) {
  // The child leaves a background process holding its input open without reading it, and an
  // input larger than the pipe holds (the outputs are not captured, as for a hook): the wait
  // ends with the child, while that process still runs.
  const std::string pidFile =
      (std::filesystem::path(::testing::TempDir()) / ("bg-" + std::to_string(::getpid()))).string();
  // A shell without job control gives a background command the null device as input. Copying the
  // pipe to descriptor 3 first lets sleep inherit it and hold it open.
  Command c = shell("exec 3<&0; sleep 60 & echo $! > \"$0\"");
  // The first argument after an "sh -c" script becomes $0, which is where the script writes the
  // pid.
  c.argv.push_back(pidFile);
  c.stdinData = std::string(1 << 20, 'x');
  // Sleep would hold captured outputs open too, and wait() reads those until they close, so
  // capturing would stretch the test to 60 seconds.
  c.out = c.err = OutputTarget::discard();
  const ProcessResult r = runProcess(c);
  EXPECT_TRUE(r.status.success()) << r.status.describe();
  std::ifstream in(pidFile);
  pid_t background = 0;
  ASSERT_TRUE(in >> background);
  // Still running: /proc shows it in a state other than a zombie's.
  std::ifstream stat("/proc/" + std::to_string(background) + "/stat");
  std::string pid, name, state;
  // The line begins like "1234 (sleep) S", so three words reach the state. If the process is gone,
  // the file cannot be read and the check fails as well.
  EXPECT_TRUE(stat >> pid >> name >> state && state != "Z")
      << "the wait lasted as long as the background process";
  ::kill(background, SIGKILL);
  std::filesystem::remove(pidFile);
}

TEST(ProcessTest, FailuresNameTheCause) {
  Command missing;
  missing.argv = {"vorna-no-such-program"};
  Command onChildPath;
  onChildPath.argv = {"sh", "-c", "true"};
  onChildPath.baseEnvironment = BaseEnvironment::kEmpty;
  // The parent's PATH would normally find sh, so the expected error shows that the child's PATH
  // was searched.
  onChildPath.env = {{"PATH", "/nonexistent"}};
  std::string notExecutable = ::testing::TempDir() + "/vorna-not-executable";
  // A new file gets no execute bits. Its path contains a slash, so lookPath returns it unchecked
  // and the error comes from posix_spawn.
  std::ofstream(notExecutable) << "#!/bin/sh\n";
  Command plainFile;
  plainFile.argv = {notExecutable};
  Command badDir = shell("true");
  // startProcess checks the directory before spawning, so the message names it and not /bin/sh.
  badDir.dir = "/nonexistent-dir";

  struct Case {
    std::string name;
    Command command;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exit status", shell("exit 3"), "exit status 3"},
      {"killed", shell("kill -KILL $$"), "signal: killed"},
      {"terminated", shell("kill -TERM $$"), "signal: terminated"},
      {"not on PATH", missing,
       "exec: \"vorna-no-such-program\": executable file not found in $PATH"},
      {"looked up on the child's PATH", onChildPath,
       "exec: \"sh\": executable file not found in $PATH"},
      {"not executable", plainFile, "fork/exec " + notExecutable + ": permission denied"},
      {"missing directory", badDir, "chdir /nonexistent-dir: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(c.command), c.error);
  }
}

// Reads the child's own signal masks from /proc: blocked and ignored sets as hex.
std::pair<unsigned long long, unsigned long long> childSignalMasks() {
  Command c;
  // /proc/self is grep itself here, so the masks are those the spawn gave the child.
  c.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"};
  std::istringstream lines(runChecked(c).out);
  // All bits start set, so a line missing from the output fails the checks instead of passing as
  // an empty mask.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  std::string name, hex;
  while (lines >> name >> hex) {
    (name == "SigBlk:" ? blocked : ignored) = std::stoull(hex, nullptr, 16);
  }
  return {blocked, ignored};
}

TEST(ProcessTest, ChildGetsDefaultSignalsAndOnlyTheStandardDescriptors) {
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // Blocked and ignored signals survive an exec, so the child would inherit these settings if the
  // spawn attributes did not reset them.
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  struct sigaction ignore {};
  struct sigaction oldPipe {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &oldPipe);
  int leaked = dup2(STDERR_FILENO, 57);  // not close-on-exec

  auto [blocked, ignored] = childSignalMasks();
  Command fds;
  fds.argv = {"ls", "/proc/self/fd"};
  std::string open = runChecked(fds).out;

  // Restored before the checks, since the SIGPIPE setting belongs to the whole process and other
  // tests may run in it.
  close(leaked);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

  EXPECT_EQ(blocked, 0u);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
    // Signal n is bit n - 1: SIGPIPE, 13 on Linux, is tested with 1 << 12.
    EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << "signal " << sig;
  }
  // ls also lists the descriptor it reads the directory with, so the check looks for the leaked
  // number and not for an exact list.
  EXPECT_EQ(open.find("57"), std::string::npos) << open;
}

TEST(ProcessTest, StartedChildCanBeWaitedForAndKilled) {
  // exec puts sleep in the shell's place, so signals sent to the child's pid reach sleep directly.
  ChildProcess child = startProcess(shell("exec sleep 30"));
  EXPECT_GT(child.pid(), 0);
  // A timeout leaves the child unreaped, so the kill and wait below still act on it.
  EXPECT_FALSE(child.waitFor(std::chrono::milliseconds(20)).has_value());
  child.kill(SIGTERM);
  ProcessResult r = child.wait();
  EXPECT_EQ(r.status.describe(), "signal: terminated");
  child.kill(SIGKILL);  // already reaped: nothing is signalled
  EXPECT_EQ(child.wait().status.signal, SIGTERM);
}

TEST(ProcessTest, OutputCanGoToAGivenDescriptor) {
  std::string path = ::testing::TempDir() + "/vorna-process-out.txt";
  // Close-on-exec does not stop the child writing here: the spawn duplicates the descriptor onto
  // 1, and the duplicate lacks the flag.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command c = shell("echo to-file; echo kept >&2");
  c.out = OutputTarget::fd(fd);
  ProcessResult r = runChecked(c);
  ::close(fd);
  std::stringstream written;
  written << std::ifstream(path).rdbuf();
  EXPECT_EQ(written.str(), "to-file\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kept\n");
  std::filesystem::remove(path);
}

}  // namespace
// One side's output feeds the other; neither side's failure leaves the other hanging.
TEST(ProcessTest, APipelineStreamsFromOneCommandThroughTheOtherAndReportsBoth) {
  SystemProcessRunner runner;
  auto shell = [](std::string script) {
    Command command;
    command.argv = {"/bin/sh", "-c", std::move(script)};
    return command;
  };
  {
    std::ostringstream out;
    auto [first, second] =
        runPipeline(runner, shell("printf 'one\\ntwo\\n'; echo oops >&2; exit 3"),
                    shell("tr a-z A-Z; echo done >&2"), out);
    EXPECT_EQ(out.str(), "ONE\nTWO\n");
    EXPECT_EQ(first.result.status.code, 3);
    EXPECT_EQ(first.result.err, "oops\n");
    EXPECT_TRUE(second.result.status.success());
    EXPECT_EQ(second.result.err, "done\n");
  }
  {
    // 64 MiB offered to a program that cannot start: the writer ends on the broken pipe.
    std::ostringstream out;
    Command missing;
    missing.argv = {"/nonexistent/zstd"};
    auto [first, second] =
        runPipeline(runner, shell("exec head -c 67108864 /dev/zero"), missing, out);
    // The stage stores the exception and then closes its pipe ends, which is what breaks the pipe
    // for the first command.
    EXPECT_TRUE(second.startError != nullptr);
    // With exec, head is the child itself, so its signal is reported; a shell waiting for it would
    // exit with 141 (128 + 13).
    EXPECT_EQ(first.result.status.signal, SIGPIPE);
    EXPECT_EQ(out.str(), "");
  }
  {
    // A reader that stops early ends the pipeline too.
    std::ostringstream out;
    auto [first, second] =
        runPipeline(runner, shell("exec head -c 67108864 /dev/zero"), shell("head -c 5"), out);
    // The length is given because the five bytes are zeros, which a plain literal would cut at the
    // first.
    EXPECT_EQ(out.str(), std::string(5, '\0'));
    EXPECT_EQ(first.result.status.signal, SIGPIPE);
  }
}

}  // namespace vorna::sys
