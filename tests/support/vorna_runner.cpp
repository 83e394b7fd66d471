/*
 * Runs programs in a sandbox in two ways. The blocking path waits for the end under a time limit
 * and returns both outputs in its result; the background path sends them to log files, which are
 * read afresh on each request so that a test can watch a live program. Both build their command
 * through sandboxCommand and so share the same environment and working directory rules. The
 * background waits for output and ports poll, and an exit seen once is kept in exited_ for later
 * calls.
 */
#include "support/vorna_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorna::testing {

namespace fs = std::filesystem;

namespace {

constexpr auto kRunLimit = std::chrono::minutes(2);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

sys::Command sandboxCommand(const Sandbox& sandbox, std::vector<std::string> argv,
                            const std::optional<fs::path>& cwd) {
  sys::Command command;
  command.argv = std::move(argv);
  command.baseEnvironment = sys::BaseEnvironment::kEmpty;
  command.env = sandbox.envVars();
  command.dir = cwd ? *cwd : sandbox.workDir();
  return command;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened yields an empty string, since nothing gets copied.
  s << in.rdbuf();
  return s.str();
}

int openLog(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  return fd;
}

// Probes with a real connection that is dropped at once, so a server under test sees a successful
// probe as a short-lived client.
bool acceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

sys::ChildProcess startLogged(const Sandbox& sandbox, std::vector<std::string> argv,
                              const std::optional<fs::path>& cwd, const fs::path& outFile,
                              const fs::path& errFile) {
  sys::Command command = sandboxCommand(sandbox, std::move(argv), cwd);
  int out = openLog(outFile);
  int err = openLog(errFile);
  command.out = sys::OutputTarget::fd(out);
  command.err = sys::OutputTarget::fd(err);
  try {
    sys::ChildProcess child = sys::startProcess(command);
    close(out);
    close(err);
    return child;
  } catch (...) {
    // A failed start must release both descriptors too before the exception goes on to the caller.
    close(out);
    close(err);
    throw;
  }
}

// A fresh "<n>-<program>.out" in the sandbox's log folder; ".err" goes beside it.
fs::path outputLog(const Sandbox& sandbox, const std::vector<std::string>& argv) {
  // Shared by every sandbox in the process, so starting /bin/sh twice gives separate logs, such as
  // 1-sh.out and 2-sh.out.
  static std::atomic<int> counter{0};
  std::string program = argv.empty() ? "process" : fs::path(argv[0]).filename().string();
  return sandbox.makeDir("logs") / (std::to_string(++counter) + "-" + program + ".out");
}

}  // namespace

RunResult runInSandbox(const Sandbox& sandbox, std::vector<std::string> argv, std::string stdinData,
                       std::optional<fs::path> cwd) {
  sys::Command command = sandboxCommand(sandbox, std::move(argv), cwd);
  command.stdinData = std::move(stdinData);
  sys::ChildProcess child = sys::startProcess(command);
  std::optional<sys::ProcessResult> done = child.waitFor(kRunLimit);
  if (!done) {
    // ADD_FAILURE records the failure without leaving the function, so the program is still killed
    // and reaped, and the caller gets a result.
    ADD_FAILURE() << command.argv[0] << " still running after two minutes; killed";
    child.kill(SIGKILL);
    done = child.wait();
  }
  return {done->status.code, std::move(done->out), std::move(done->err), done->status};
}

RunResult runVorna(const Sandbox& sandbox, std::vector<std::string> args, std::string stdinData,
                   std::optional<fs::path> cwd) {
  args.insert(args.begin(), kVornaBinary);
  return runInSandbox(sandbox, std::move(args), std::move(stdinData), std::move(cwd));
}

void expectFrameFailure(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
  // The leading newline makes the message stand on its own last line. For the message "bad",
  // "Error: bad\nbad\n" passes, while "Error: bad\n" alone does not.
  EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
}

// Members are initialised in the order of their declaration, so outFile_ takes the program name
// from argv before child_ moves argv away, and both paths are ready when startLogged needs them.
ServiceProcess::ServiceProcess(const Sandbox& sandbox, std::vector<std::string> argv,
                               std::optional<fs::path> cwd)
    : outFile_(outputLog(sandbox, argv)),
      errFile_(fs::path(outFile_).replace_extension(".err")),
      child_(startLogged(sandbox, std::move(argv), cwd, outFile_, errFile_)) {}

std::string ServiceProcess::out() const { return readAll(outFile_); }
std::string ServiceProcess::err() const { return readAll(errFile_); }

bool ServiceProcess::running() {
  if (!exited_) {
    // A zero timeout makes this a check that does not wait; the status is stored because later
    // calls answer from it without asking the child again.
    if (auto result = child_.waitFor(std::chrono::milliseconds(0))) exited_ = result->status;
  }
  return !exited_;
}

bool ServiceProcess::waitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto found = [&] {
    // Each log is searched separately, so text split between the two outputs does not match.
    return out().find(text) != std::string::npos || err().find(text) != std::string::npos;
  };
  while (!found()) {
    // The program may have written the text after the last search and then ended, so the logs are
    // read once more before giving up.
    if (!running()) return found();
    // Checked only after a search has failed, so even a zero timeout looks at the logs once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

bool ServiceProcess::waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!acceptsConnections(port)) {
    if (!running() || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

void ServiceProcess::signal(int sig) { child_.kill(sig); }

std::optional<sys::ExitStatus> ServiceProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!exited_) {
    // Once an exit is known, the timeout no longer matters and the kept status comes back at once.
    if (auto result = child_.waitFor(timeout)) exited_ = result->status;
  }
  return exited_;
}

ServiceProcess startVorna(const Sandbox& sandbox, std::vector<std::string> args,
                          std::optional<fs::path> cwd) {
  args.insert(args.begin(), kVornaBinary);
  return ServiceProcess(sandbox, std::move(args), std::move(cwd));
}

}  // namespace vorna::testing
