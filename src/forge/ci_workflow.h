#pragma once

#include <string>
#include <vector>

#include "cli/command.h"
#include "forge/ci_client.h"

namespace vorna {

// The `workflow` group with `list` and `run`, under the `ci` group.
void registerCiWorkflowCommands(cli::Command& root);

namespace forge {

struct WorkflowListOptions {
  std::string host;
  std::string repo = "lorimand/vorna";
};

struct WorkflowRunOptions {
  std::string host;
  std::string repo = "lorimand/vorna";
  std::string file;  // the workflow's file name, such as ci.yml
  std::string ref = "main";
};

// Prints the entries of the repository's .forgejo/workflows folder.
void runWorkflowList(const WorkflowListOptions& options, cli::Deps& deps);

// Sends a workflow_dispatch event for the workflow on the ref.
void runWorkflowRun(const WorkflowRunOptions& options, cli::Deps& deps);

// The workflow table.
std::string printWorkflows(const std::vector<WorkflowFile>& files);

}  // namespace forge
}  // namespace vorna
