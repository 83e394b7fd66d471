#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/sandbox.h"
#include "sys/process.h"

namespace vorna::testing {

// The binary under test and the stand-ins, as built next to the tests.
inline const char* const kVornaBinary = VORNA_BINARY;
inline const char* const kStandinsBinary = VORNA_STANDINS_BINARY;

inline constexpr std::chrono::milliseconds kDefaultWait = std::chrono::seconds(20);

struct RunResult {
  int exitCode = -1;  // -1 when a signal ended the program
  std::string out;
  std::string err;
  sys::ExitStatus status;
};

// Runs a program in the sandbox's environment (nothing inherited) with the given standard
// input, in `cwd` or the sandbox's working directory, and captures both outputs. A run that
// takes longer than two minutes is killed and fails the current test.
RunResult runInSandbox(const Sandbox& sandbox, std::vector<std::string> argv,
                       std::string stdinData = {}, std::optional<std::filesystem::path> cwd = {});

// The same for the vorna binary: argv is VORNA_BINARY followed by args.
RunResult runVorna(const Sandbox& sandbox, std::vector<std::string> args,
                   std::string stdinData = {}, std::optional<std::filesystem::path> cwd = {});

// Checks the frame's failure shape: status 1, nothing on standard output, and on standard
// error "Error: <message>" first (the usage text follows) and the bare message last.
void expectFrameFailure(const RunResult& result, const std::string& message);

// A program running in the background in the sandbox's environment (a service under test or
// a stand-in), its standard output and error going to files in the sandbox. The destructor
// kills it (SIGKILL, by pid) and reaps it if it still runs.
class ServiceProcess {
 public:
  ServiceProcess(const Sandbox& sandbox, std::vector<std::string> argv,
                 std::optional<std::filesystem::path> cwd = {});
  ServiceProcess(ServiceProcess&&) noexcept = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() = default;  // ChildProcess kills and reaps

  pid_t pid() const { return child_.pid(); }
  // What the program has written so far.
  std::string out() const;
  std::string err() const;

  // True once standard output or standard error contains `text`; false when the time passes
  // or the program ends without writing it.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout = kDefaultWait);
  // True once 127.0.0.1:port accepts connections; false on time-out or when the program ends.
  bool waitForPort(int port, std::chrono::milliseconds timeout = kDefaultWait);

  void signal(int sig);
  // The exit status once the program has ended, or nullopt when it still runs after `timeout`.
  std::optional<sys::ExitStatus> waitExit(std::chrono::milliseconds timeout = kDefaultWait);
  bool running();

 private:
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
  sys::ChildProcess child_;
  std::optional<sys::ExitStatus> exited_;
};

ServiceProcess startVorna(const Sandbox& sandbox, std::vector<std::string> args,
                          std::optional<std::filesystem::path> cwd = {});

}  // namespace vorna::testing
