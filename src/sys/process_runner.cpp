/*
 * Runs commands as real child processes behind a virtual interface, and turns an unsuccessful end
 * into a thrown Error carrying its description.
 */
#include "sys/process_runner.h"

#include "base/error.h"

namespace vorna::sys {

ProcessRunner::~ProcessRunner() = default;

ProcessResult SystemProcessRunner::run(const Command& command) { return runProcess(command); }

ProcessResult runChecked(ProcessRunner& runner, const Command& command) {
  ProcessResult result = runner.run(command);
  if (!result.status.success()) throw Error(result.status.describe());
  return result;
}

}  // namespace vorna::sys
