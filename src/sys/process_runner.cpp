#include "sys/process_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "sys/files.h"

namespace vorna::sys {

ProcessRunner::~ProcessRunner() = default;

ProcessResult SystemProcessRunner::run(const Command& command) { return runProcess(command); }

ProcessResult runChecked(ProcessRunner& runner, const Command& command) {
  ProcessResult result = runner.run(command);
  if (!result.status.success()) throw Error(result.status.describe());
  return result;
}

namespace {

struct PipeEnds {
  UniqueFd read, write;
};

PipeEnds makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + errnoText(errno));
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Runs the command on its own thread; the descriptors it was given are closed once it ended,
// so the other side of each pipe sees the end (or a broken pipe).
std::thread runStage(ProcessRunner& runner, Command command, PipelineStage& stage,
                     std::vector<UniqueFd> ownedFds) {
  return std::thread(
      [&runner, command = std::move(command), &stage, fds = std::move(ownedFds)]() mutable {
        try {
          stage.result = runner.run(command);
        } catch (...) {
          stage.startError = std::current_exception();
        }
        fds.clear();
      });
}

}  // namespace

std::pair<PipelineStage, PipelineStage> runPipeline(ProcessRunner& runner, Command first,
                                                    Command second, std::ostream& out) {
  PipeEnds between = makePipe();
  PipeEnds last = makePipe();
  first.out = OutputTarget::fd(between.write.get());
  second.stdinData.reset();
  second.inheritStdin = false;
  second.stdinFd = between.read.get();
  second.out = OutputTarget::fd(last.write.get());
  std::pair<PipelineStage, PipelineStage> stages;
  std::vector<UniqueFd> firstFds, secondFds;
  firstFds.push_back(std::move(between.write));
  secondFds.push_back(std::move(between.read));
  secondFds.push_back(std::move(last.write));
  std::thread firstThread = runStage(runner, std::move(first), stages.first, std::move(firstFds));
  std::thread secondThread;
  try {
    secondThread = runStage(runner, std::move(second), stages.second, std::move(secondFds));
  } catch (const std::system_error&) {
    // No thread for the second: its descriptors went with the task, so the first sees a
    // broken pipe and the read below the end at once.
    stages.second.startError = std::current_exception();
  }
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    const ssize_t n = ::read(last.read.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.write(buffer.data(), n);
  }
  last.read.reset();
  if (secondThread.joinable()) secondThread.join();
  firstThread.join();
  out.flush();
  return stages;
}

}  // namespace vorna::sys
