#pragma once

#include <exception>
#include <ostream>
#include <utility>

#include "sys/process.h"

namespace vorna::sys {

// Runs outside commands (git, kubectl, zstd, ...) to completion: the seam that lets a test
// record the argument list, environment and standard input, and script the outcome.
struct ProcessRunner {
  virtual ~ProcessRunner();
  // Any exit status is a result; a program that cannot be started throws vorna::Error (see
  // startProcess). Output goes where the command's OutputTargets say.
  virtual ProcessResult run(const Command& command) = 0;
};

// Real child processes.
class SystemProcessRunner : public ProcessRunner {
 public:
  ProcessResult run(const Command& command) override;
};

// Like ProcessRunner::run, but an unsuccessful end throws "exit status N" or "signal: <name>".
ProcessResult runChecked(ProcessRunner& runner, const Command& command);

// The outcome of one side of a pipeline: its result, or why it could not be started.
struct PipelineStage {
  ProcessResult result;
  std::exception_ptr startError;  // set when the program could not be started
};

// Runs `first | second`: the standard output of `first` is the standard input of `second`,
// whose standard output is copied to `out` as it comes, through a buffer of 64 KiB, so no
// output is ever held whole. Both run at once; their other streams go where their commands
// say (their `out` targets and input settings are replaced). Returns once both have ended.
std::pair<PipelineStage, PipelineStage> runPipeline(ProcessRunner& runner, Command first,
                                                    Command second, std::ostream& out);

}  // namespace vorna::sys
