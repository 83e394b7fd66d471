#pragma once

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

}  // namespace vorna::sys
