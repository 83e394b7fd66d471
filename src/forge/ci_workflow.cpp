/*
 * Lists a repository's Actions workflows and starts one by a dispatch event. Both operations have
 * the same shape: connect, make one client call, put the name of the step before its error, and
 * print only after success. The registration builds the two subcommands, whose handlers turn flags
 * into option structs.
 */
#include "forge/ci_workflow.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>

#include "base/error.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "forge/ci_logs.h"

namespace vorna {
namespace forge {
namespace {

constexpr const char* kRunLong =
    "Trigger a workflow_dispatch event for a Forgejo Actions workflow.\n"
    "\n"
    "The argument is the file name of the workflow, for example ci.yml.\n"
    "\n"
    "Examples:\n"
    "  vorna ci workflow run ci.yml\n"
    "  vorna ci workflow run ci.yml --ref feat/my-branch";

}  // namespace

std::string printWorkflows(const std::vector<WorkflowFile>& files) {
  const TextTable table({40}, 80);
  std::string out = table.header({"FILE", "PATH"});
  // Names and paths come from the forge, so they pass through terminalSafe before they are written
  // out.
  for (const WorkflowFile& file : files)
    out += table.row({terminalSafe(file.name), terminalSafe(file.path)});
  return out;
}

void runWorkflowList(const WorkflowListOptions& opts, cli::Deps& deps) {
  const CiLogsClient client = connectCi(deps, opts.host, opts.repo);
  std::vector<WorkflowFile> files;
  // Covers the client call alone: an error from connectCi leaves without the "listing workflows"
  // prefix.
  try {
    files = client.listWorkflows();
  } catch (const Error& e) {
    throw wrap("listing workflows", e);
  }
  deps.out << (files.empty() ? std::string("no workflows found\n") : printWorkflows(files));
}

void runWorkflowRun(const WorkflowRunOptions& opts, cli::Deps& deps) {
  const CiLogsClient client = connectCi(deps, opts.host, opts.repo);
  try {
    // The confirmation below is printed only if this returns, and it says nothing about how the
    // started run ends.
    client.dispatchWorkflow(opts.file, opts.ref);
  } catch (const Error& e) {
    throw wrap("dispatching workflow", e);
  }
  deps.out << fmt::format("Dispatched {} on ref {}\n", opts.file, quote(opts.ref));
}

}  // namespace forge

void registerCiWorkflowCommands(cli::Command& root) {
  auto workflow = std::make_unique<cli::Command>("workflow", "Manage Forgejo Actions workflows");

  auto list = std::make_unique<cli::Command>("list", "List all workflows in the repo");
  forge::addCiHostAndRepoFlags(list->flags());
  list->run = [](cli::Context& ctx) {
    forge::runWorkflowList({.host = ctx.getString("host"), .repo = ctx.getString("repo")},
                           ctx.deps);
  };
  workflow->add(std::move(list));

  auto run =
      std::make_unique<cli::Command>("run <workflow-file>", "Dispatch a workflow_dispatch event");
  run->longHelp = forge::kRunLong;
  // The handler reads args[0] unchecked and relies on this rule.
  run->args = cli::ArgRule::exact(1);
  forge::addCiHostAndRepoFlags(run->flags());
  // The default is read from the option struct, so the flag and a direct caller of runWorkflowRun
  // start from the same ref.
  run->flags().addString("ref", forge::WorkflowRunOptions().ref,
                         "git ref (branch, tag, or SHA) to run the workflow on");
  run->run = [](cli::Context& ctx) {
    forge::runWorkflowRun({.host = ctx.getString("host"),
                           .repo = ctx.getString("repo"),
                           .file = ctx.args[0],
                           .ref = ctx.getString("ref")},
                          ctx.deps);
  };
  workflow->add(std::move(run));

  // Ownership of the group moves away here, so both subcommands have to be attached before this
  // call.
  cli::addUnder(root, "ci", std::move(workflow));
}

}  // namespace vorna
