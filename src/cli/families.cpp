#include "cli/families.h"

#include "agent/agent_commands.h"
#include "cli/completion.h"
#include "cluster/artifact.h"
#include "cluster/codesearch.h"
#include "cluster/keycloak.h"
#include "cluster/logs.h"
#include "cluster/search.h"
#include "cluster/secret.h"
#include "cluster/webapp.h"
#include "dispatcher/dispatcher_commands.h"
#include "forge/ci_logs.h"
#include "forge/ci_status.h"
#include "forge/ci_workflow.h"
#include "forge/forge_commands.h"
#include "forge/forgejo_mirror.h"
#include "forge/forgejo_provision.h"
#include "matrix/messaging.h"
#include "matrix/provision.h"

namespace vorna::cli {

std::unique_ptr<Command> newRootCommand() {
  return std::make_unique<Command>("vorna", "TRUV vorna monorepo toolkit");
}

void registerFamilies(Command& root) {
  // These two groups exist before any step: later steps fill them before or after they are
  // attached to the root.
  auto artifact = std::make_unique<Command>("artifact", "Manage agent artifacts stored in pondra");
  auto forgejo =
      std::make_unique<Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");

  registerAgentCommands(root);
  // `artifact save` goes into `artifact` here, before the group joins the root.
  registerArtifactCommands(*artifact);
  root.add(std::move(artifact));
  registerCiLogsCommands(root);
  registerCiStatusCommands(root);
  registerCiWorkflowCommands(root);
  registerCommentCommands(root);
  registerCodesearchCommands(root);
  registerSearchCommands(root);
  registerDispatcherCommands(root);
  registerForgejoMirrorCommands(*forgejo);
  root.add(std::move(forgejo));
  registerForgejoProvisionCommands(root);
  registerIssueCommands(root);
  registerKeycloakCommands(root);
  registerLogsCommands(root);
  registerMatrixCommands(root);
  registerMatrixProvisionCommands(root);
  registerPrCommands(root);
  registerSecretCommands(root);
  registerWebappCommands(root);
  // Last, as they describe the tree the steps above built.
  registerToolCommands(root);
}

}  // namespace vorna::cli
