/*
 * Implements `ci logs`: the flags become a CiLogsOptions, and runCiLogs picks one of three
 * outcomes from it: a task's log, the tasks of a run, or a list of runs. Runs and tasks are asked
 * of the forge over HTTP through CiLogsClient, while log text comes from a kubectl-to-zstd
 * pipeline that streamTaskLogs sets up. Results go to deps.out; kubectl's messages and per-task
 * failures go to deps.err. Errors thrown on the way are mostly wrapped with the step that failed.
 * Names, titles and states received from the forge pass through terminalSafe before they are
 * printed.
 */
#include "forge/ci_logs.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <utility>

#include "base/deployment.h"
#include "base/error.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cluster/kubectl.h"
#include "forge/command_support.h"
#include "identity/tokens.h"

namespace vorna {
namespace forge {
namespace {

constexpr const char* kLogsLong =
    "View CI run and task logs from Forgejo Actions.\n"
    "\n"
    "Runs and tasks come from the Forgejo API; the token is read from the tea configuration\n"
    "file or FORGEJO_TOKEN. Logs are read from the Forgejo pod with kubectl exec, so the\n"
    "current kubectl context must have access to the Forgejo pod.\n"
    "\n"
    "Examples:\n"
    "  vorna ci logs --pr 42               # list runs for a pull request\n"
    "  vorna ci logs --branch feat/foo     # list push-event runs of a branch\n"
    "  vorna ci logs --run 862             # list the tasks of run 862\n"
    "  vorna ci logs --run 862 --logs      # print the logs of all its tasks\n"
    "  vorna ci logs --task 1326 --logs    # print one task's log";

// kubectl's or zstd's end: a failed start throws (worded by the runner), a non-zero exit is
// "exit status N".
void requireSuccess(const sys::ProcessResult& result) {
  if (!result.status.success()) throw Error(result.status.describe());
}

// The most of a tool's complaint shown in an error.
constexpr size_t kToolMessageLimit = 4096;

// The initializer is positional and all five members are strings, so it must follow the member
// order of TaskLogSource; a swapped pair would still compile.
TaskLogSource logSource(const CiLogsOptions& opts) {
  return {opts.namespaceName, opts.deployment, opts.container, opts.logPrefix, opts.repo};
}

void printTaskLogs(const CiLogsOptions& opts, const std::vector<CiTask>& tasks, cli::Deps& deps) {
  for (const CiTask& task : tasks) {
    // Flushed, so kubectl's complaint and the error line follow the header they belong to.
    deps.out << fmt::format("=== Task {}: {} [{}] ===\n", task.id, terminalSafe(task.name),
                            terminalSafe(task.status))
             << std::flush;
    // The try sits inside the loop so that one unreadable log costs only that task: its error goes
    // to err under the header already printed, and the next task follows.
    try {
      streamTaskLogs(deps.processes, deps.out, deps.err, logSource(opts), task.id);
      deps.out << "\n";
    } catch (const Error& e) {
      deps.err << "  error fetching logs: " << e.what() << "\n";
    }
  }
}

// The task list comes first because the rest depends on it: an empty list ends with a message, and
// with --logs the logs replace the table, so the run itself is not requested then.
void printRunTasks(const CiLogsOptions& opts, const CiLogsClient& client, cli::Deps& deps) {
  std::vector<CiTask> tasks;
  try {
    tasks = client.tasksForRun(opts.run);
  } catch (const Error& e) {
    throw wrap("fetching tasks", e);
  }
  if (tasks.empty()) {
    deps.out << fmt::format("no tasks found for run {}\n", opts.run);
    return;
  }
  if (opts.logs) {
    printTaskLogs(opts, tasks, deps);
    return;
  }
  try {
    const WorkflowRun run = client.runByIndex(opts.run);
    deps.out << fmt::format("Run {}: {} [{}] {}\n\n", opts.run, terminalSafe(run.status),
                            terminalSafe(run.prettyRef), terminalSafe(run.title));
  } catch (const Error&) {
    // The heading is a courtesy: without it the task list still answers the question.
  }
  deps.out << printTaskList(tasks)
           << fmt::format(
                  "\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one "
                  "task.\n",
                  opts.run);
}

void printRunList(const CiLogsOptions& opts, const CiLogsClient& client, const std::string& branch,
                  cli::Deps& deps) {
  std::vector<WorkflowRun> runs;
  try {
    // The heading is written before the request, so it stays on the screen even when fetching the
    // runs then fails.
    if (opts.pr > 0) {
      deps.out << fmt::format("PR #{} \u2192 branch: {}\n\n", opts.pr, terminalSafe(branch));
      runs = client.runsForPR(opts.pr, branch);
    } else {
      // Only this path falls back to main; for a pull request the branch was given or looked up by
      // runCiLogs.
      runs = client.runsForBranch(branch.empty() ? "main" : branch);
    }
  } catch (const Error& e) {
    throw wrap("fetching runs", e);
  }
  if (runs.empty()) {
    deps.out << "no runs found\n";
    return;
  }
  deps.out << printRuns(runs)
           << "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
}

}  // namespace

void addCiHostAndRepoFlags(cli::FlagSet& flags) {
  flags.addString("host", deployment().forgeHost, "Forgejo hostname");
  flags.addString("repo", CiLogsOptions().repo, "repo in owner/name form");
}

// The token is looked up for the host name that forgeHostName returns, not for the text as given,
// so that token and requests use the same host.
CiLogsClient connectCi(cli::Deps& deps, const std::string& given, const std::string& repo) {
  const std::string host = forgeHostName(given);
  std::string token = resolveToken(host, deps.env);
  return CiLogsClient(deps.http.client(std::nullopt), host, repo, std::move(token));
}

// The two-digit folder is the remainder in hex: task 1326 gives 1326 % 256 = 46, so its file is
// "2e/1326.log.zst", and task 5 is padded to "05/5.log.zst". Task IDs are expected to be positive;
// a negative one would give a negative remainder.
std::string taskLogPath(const TaskLogSource& source, int64_t taskId) {
  return fmt::format("{}/{}/{:02x}/{}.log.zst", source.logPrefix, source.repo, taskId % 256,
                     taskId);
}

void streamTaskLogs(sys::ProcessRunner& processes, std::ostream& out, std::ostream& err,
                    const TaskLogSource& source, int64_t taskId) {
  const std::string path = taskLogPath(source, taskId);
  // The "--" ends kubectl's own options, so cat and the path reach the container as its command.
  // The path is a single argument and needs no quoting.
  sys::Command cat = cluster::kubectlCommand(
      {.args = {"exec", "-n", source.namespaceName, "deployment/" + source.deployment, "-c",
                source.container, "--", "cat", path},
       .stdinData = std::nullopt,
       .output = cluster::KubectlOutput::kCapture});
  sys::Command zstd;
  zstd.argv = {"zstd", "-d", "--stdout", "-"};
  auto [kubectl, decompress] = sys::runPipeline(processes, std::move(cat), std::move(zstd), out);
  // kubectl is judged before zstd. When cat fails, zstd gets empty or cut input and may fail too,
  // and the error should then name the cause rather than its consequence.
  try {
    // Rethrown inside the try so that a failed start gets the same "kubectl exec cat" prefix as a
    // bad exit.
    if (kubectl.startError) std::rethrow_exception(kubectl.startError);
    // Copied before the status check, so kubectl's own words are shown on failure as well as
    // warnings on success.
    err << kubectl.result.err;
    requireSuccess(kubectl.result);
  } catch (const Error& e) {
    throw wrap("kubectl exec cat " + path, e);
  }
  try {
    if (decompress.startError) std::rethrow_exception(decompress.startError);
    if (!decompress.result.status.success()) {
      // zstd says what was wrong with the data ("unsupported format", "unexpected end of file").
      const std::string_view reason = trimSpace(decompress.result.err);
      // With nothing from zstd to quote, this throws its exit status instead, so the throw below
      // always has a text.
      if (reason.empty()) requireSuccess(decompress.result);
      throw Error(terminalSafe(truncateBytes(reason, kToolMessageLimit)));
    }
  } catch (const Error& e) {
    throw wrap("zstd decompress", e);
  }
}

std::string printRuns(const std::vector<WorkflowRun>& runs) {
  // Five widths for six columns: the last one, TITLE, has none. The 14 given to ellipsize for the
  // ref is the width of the REF column, so change them together.
  const TextTable table({6, 12, 9, 14, 10}, 100);
  std::string out = table.header({"INDEX", "STATUS", "DURATION", "REF", "EVENT", "TITLE"});
  for (const WorkflowRun& run : runs) {
    // INDEX shows indexInRepo and not the internal id, because that is the number --run takes.
    out +=
        table.row({std::to_string(run.indexInRepo), terminalSafe(run.status), run.duration(),
                   terminalSafe(ellipsize(run.prettyRef, 14, 13, "\u2026")),
                   terminalSafe(run.event), terminalSafe(ellipsize(run.title, 40, 39, "\u2026"))});
  }
  return out;
}

// TASK_ID is the number --task takes and the one taskLogPath builds the file name from.
std::string printTaskList(const std::vector<CiTask>& tasks) {
  const TextTable table({8, 12}, 60);
  std::string out = table.header({"TASK_ID", "STATUS", "NAME"});
  for (const CiTask& task : tasks) {
    out += table.row({std::to_string(task.id), terminalSafe(task.status), terminalSafe(task.name)});
  }
  return out;
}

void runCiLogs(const CiLogsOptions& opts, cli::Deps& deps) {
  const CiLogsClient client = connectCi(deps, opts.host, opts.repo);
  // A task with --logs wins over the run, pull request and branch options, and needs no request to
  // the forge.
  if (opts.task != 0 && opts.logs) {
    streamTaskLogs(deps.processes, deps.out, deps.err, logSource(opts), opts.task);
    return;
  }
  std::string branch = opts.branch;
  // A branch given along with the pull request is used as it is and saves the lookup.
  if (opts.pr > 0 && branch.empty()) {
    try {
      branch = client.prBranch(opts.pr);
    } catch (const Error& e) {
      throw wrap("fetching PR", e);
    }
  }
  // Zero means that no run was asked for; any other number takes precedence over a pull request or
  // branch.
  if (opts.run != 0) {
    printRunTasks(opts, client, deps);
  } else {
    printRunList(opts, client, branch, deps);
  }
}

}  // namespace forge

void registerCiLogsCommands(cli::Command& root) {
  auto ci = std::make_unique<cli::Command>("ci", "Interact with Forgejo Actions CI");

  auto logs = std::make_unique<cli::Command>("logs", "View Forgejo Actions run/task logs");
  logs->longHelp = forge::kLogsLong;
  cli::FlagSet& flags = logs->flags();
  forge::addCiHostAndRepoFlags(flags);
  // The defaults are read from a fresh CiLogsOptions, so flags and struct cannot drift apart.
  const forge::CiLogsOptions defaults;
  flags.addString("namespace", defaults.namespaceName, "Kubernetes namespace of the Forgejo pod");
  flags.addString("deployment", defaults.deployment, "Deployment name for kubectl exec");
  flags.addString("container", defaults.container, "Container name inside the pod");
  flags.addString("log-prefix", defaults.logPrefix,
                  "path prefix in pod where action logs are stored");
  flags.addInt("pr", 0, "PR number");
  flags.addString("branch", "", "branch name (push-event runs only)");
  flags.addInt64("run", 0, "run index (user-visible number)");
  flags.addInt64("task", 0, "task (job) ID");
  flags.addBool("logs", false, "fetch and print logs for selected task(s)");
  // Asking whether the flag was changed tells an explicit "--task 0" from the default 0, which
  // runCiLogs takes as no task chosen.
  logs->run = [](cli::Context& ctx) {
    // A task's log file is named by its ID: zero or a negative number names no file.
    if (ctx.changed("task") && ctx.getInt64("task") < 1) {
      throw Error(fmt::format("invalid --task {}: task IDs start at 1", ctx.getInt64("task")));
    }
    forge::runCiLogs({.host = ctx.getString("host"),
                      .repo = ctx.getString("repo"),
                      .namespaceName = ctx.getString("namespace"),
                      .deployment = ctx.getString("deployment"),
                      .container = ctx.getString("container"),
                      .logPrefix = ctx.getString("log-prefix"),
                      .pr = ctx.getInt("pr"),
                      .branch = ctx.getString("branch"),
                      .run = ctx.getInt64("run"),
                      .task = ctx.getInt64("task"),
                      .logs = ctx.getBool("logs")},
                     ctx.deps);
  };
  // The move leaves logs null, so its flags and handler must be set up before this line; ci
  // likewise gets its subcommand before root takes it.
  ci->add(std::move(logs));
  root.add(std::move(ci));
}

}  // namespace vorna
