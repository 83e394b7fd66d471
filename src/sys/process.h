#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorna::sys {

// Where a child's standard output or standard error goes.
class OutputTarget {
 public:
  enum class Kind { kCapture, kInherit, kFd, kDiscard, kStdout };

  static OutputTarget capture() { return OutputTarget(Kind::kCapture, -1); }
  static OutputTarget inherit() { return OutputTarget(Kind::kInherit, -1); }  // the parent's
  static OutputTarget fd(int fd) { return OutputTarget(Kind::kFd, fd); }      // stays the caller's
  static OutputTarget discard() { return OutputTarget(Kind::kDiscard, -1); }
  // Standard error only: wherever standard output goes ("2>&1"), so captured output holds both
  // in the order written.
  static OutputTarget stdoutToo() { return OutputTarget(Kind::kStdout, 1); }

  Kind kind() const { return kind_; }
  int descriptor() const { return fd_; }

 private:
  OutputTarget(Kind kind, int fd) : kind_(kind), fd_(fd) {}
  Kind kind_;
  int fd_;
};

struct EnvVar {
  std::string name, value;
};

enum class BaseEnvironment { kInherit, kEmpty };

struct Command {
  // argv[0] without a "/" is looked up on the parent's PATH.
  std::vector<std::string> argv{};
  BaseEnvironment baseEnvironment = BaseEnvironment::kInherit;
  // Added to the base environment in order; an entry replaces an earlier one of that name.
  std::vector<EnvVar> env{};
  std::filesystem::path dir{};  // working directory; empty: the parent's
  // Standard input: these bytes, then end of file. nullopt: the null device, unless
  // inheritStdin is set.
  std::optional<std::string> stdinData{};
  bool inheritStdin = false;
  // When not negative (and no stdinData is given): standard input read from this descriptor,
  // which stays the caller's (one end of a pipe between two children).
  int stdinFd = -1;
  OutputTarget out = OutputTarget::capture();
  OutputTarget err = OutputTarget::capture();
};

struct ExitStatus {
  int code = 0;    // exit code; -1 when a signal ended the child
  int signal = 0;  // the signal that ended it, or 0

  bool success() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal: killed"
  std::string describe() const;
};

struct ProcessResult {
  ExitStatus status;
  std::string out;  // captured standard output ("" unless captured)
  std::string err;  // captured standard error
};

// Description of a signal in lower case, as exit reports name it: SIGKILL -> "killed".
std::string signalDescription(int signal);

// A started child. Feeding standard input and reading captured output happen on a helper
// thread, so neither side can block the other however much is written. The child gets an
// empty signal mask, default handling of SIGINT, SIGTERM and SIGPIPE, and no descriptors of
// the parent beyond 0, 1 and 2.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child that was not waited for is killed (SIGKILL) and reaped.
  ~ChildProcess();

  pid_t pid() const;
  // Waits for the child to end and for its output to be read. Idempotent.
  ProcessResult wait();
  // Like wait(), but gives up after `timeout` (the child keeps running).
  std::optional<ProcessResult> waitFor(std::chrono::milliseconds timeout);
  // Sends a signal unless the child has already been reaped.
  void kill(int signal);

  // Leaves the child running on its own: the rest of its input is dropped, captured output is
  // no longer read, and the helper thread is joined. The child is neither killed nor reaped
  // (once this process has ended, init reaps it). Nothing else may be called afterwards.
  void release();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend ChildProcess startProcess(const Command& command);
};

// Starts the command. Throws vorna::Error naming the program when it cannot be started:
// `exec: "kubectl": executable file not found in $PATH`, `fork/exec /x: permission denied`,
// `chdir /nowhere: no such file or directory`.
ChildProcess startProcess(const Command& command);

// Starts the command and waits for it; any exit status is a result.
ProcessResult runProcess(const Command& command);

// Like runProcess, but an unsuccessful end throws vorna::Error "exit status N" or
// "signal: <name>".
ProcessResult runChecked(const Command& command);

}  // namespace vorna::sys
