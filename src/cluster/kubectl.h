#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sys/process_runner.h"

// The cluster through `kubectl`: found on PATH, run with the user's default configuration and
// context (no context or configuration option is passed), without a time limit.
namespace vorna::cluster {

enum class KubectlOutput {
  kCapture,      // standard output and standard error captured separately
  kCombined,     // standard error captured into standard output (the tool's whole text)
  kPassThrough,  // both go to the program's own streams
};

struct KubectlCall {
  std::vector<std::string> args{};         // after "kubectl"
  std::optional<std::string> stdinData{};  // bytes on standard input, then end of file
  KubectlOutput output = KubectlOutput::kCapture;
};

// Runs kubectl to completion. Any exit status is a result (the caller words the failure); a
// kubectl that cannot be started throws vorna::Error as sys::startProcess words it.
sys::ProcessResult runKubectl(sys::ProcessRunner& runner, const KubectlCall& call);

// The command runKubectl starts, for callers and tests that need it as a value.
sys::Command kubectlCommand(const KubectlCall& call);

}  // namespace vorna::cluster
