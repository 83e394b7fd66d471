#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "cli/command.h"
#include "forge/ci_client.h"
#include "sys/process_runner.h"

namespace vorna {

// The `ci` group with `ci logs`.
void registerCiLogsCommands(cli::Command& root);

namespace forge {

// Where the forge keeps task logs: a folder inside the forge's pod, read with `kubectl exec`.
struct TaskLogSource {
  std::string namespaceName;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  std::string repo;  // owner/name
};

// --host (the deployment's forge) and --repo ("lorimand/vorna") of the CI commands.
void addCiHostAndRepoFlags(cli::FlagSet& flags);

// The token for the host (FORGEJO_TOKEN, then the tea login), then the Actions client over an
// HTTP client without time-out.
CiLogsClient connectCi(cli::Deps& deps, const std::string& host, const std::string& repo);

struct CiLogsOptions {
  std::string host;
  std::string repo = "lorimand/vorna";
  std::string namespaceName = "dev";
  std::string deployment = "forgejo";
  std::string container = "forgejo";
  std::string logPrefix = "/data/gitea/actions_log";
  int pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
};

// Lists the runs of a pull request or branch (main by default), the tasks of one run, or
// prints task logs.
void runCiLogs(const CiLogsOptions& options, cli::Deps& deps);

// "<prefix>/<owner/name>/<task id mod 256 as two hex digits>/<task id>.log.zst".
std::string taskLogPath(const TaskLogSource& source, int64_t taskId);

// Writes the decompressed log of one task to `out` as it comes: `kubectl exec ... cat <path>`
// piped into `zstd -d --stdout -` (kubectl's own standard error goes to `err` once it ended),
// so neither the compressed nor the decompressed log is ever held whole. Throws
// "kubectl exec cat %s: %w" or "zstd decompress: %w", where zstd's failure is its own message
// when it wrote one. Output already written stays written.
void streamTaskLogs(sys::ProcessRunner& processes, std::ostream& out, std::ostream& err,
                    const TaskLogSource& source, int64_t taskId);

// The run and task tables.
std::string printRuns(const std::vector<WorkflowRun>& runs);
std::string printTaskList(const std::vector<CiTask>& tasks);

}  // namespace forge
}  // namespace vorna
