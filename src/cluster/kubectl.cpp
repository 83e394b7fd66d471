/*
 * Turns a KubectlCall into a process command, with "kubectl" put before the arguments and the
 * output mode mapped to stream targets, and runs it through the given runner.
 */
#include "cluster/kubectl.h"

namespace vorna::cluster {

sys::Command kubectlCommand(const KubectlCall& call) {
  sys::Command command;
  command.argv.reserve(call.args.size() + 1);
  command.argv.push_back("kubectl");
  command.argv.insert(command.argv.end(), call.args.begin(), call.args.end());
  command.stdinData = call.stdinData;
  switch (call.output) {
    case KubectlOutput::kCapture:
      // Both targets keep the defaults of sys::Command, which capture the streams separately.
      break;
    case KubectlOutput::kCombined:
      command.err = sys::OutputTarget::stdoutToo();
      break;
    case KubectlOutput::kPassThrough:
      command.out = sys::OutputTarget::inherit();
      command.err = sys::OutputTarget::inherit();
      break;
  }
  return command;
}

sys::ProcessResult runKubectl(sys::ProcessRunner& runner, const KubectlCall& call) {
  return runner.run(kubectlCommand(call));
}

}  // namespace vorna::cluster
