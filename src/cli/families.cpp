#include "cli/families.h"

#include "agent/agent_commands.h"
#include "dispatcher/dispatcher_commands.h"
#include "forge/forge_commands.h"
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
  root.add(std::move(artifact));
  // In this order, next: the `ci` group with `ci logs`; `ci status` and `ci workflow` (both
  // via addUnder(root, "ci", ...)).
  registerCommentCommands(root);
  // Next: `codesearch`; `search`.
  registerDispatcherCommands(root);
  // Next: `forgejo mirror-repo` into `forgejo`.
  root.add(std::move(forgejo));
  // Next: `forgejo provision`.
  registerIssueCommands(root);
  // Next: `keycloak`; `logs`.
  registerMatrixCommands(root);
  registerMatrixProvisionCommands(root);
  registerPrCommands(root);
  // Next: `secret`; `webapp`.
}

}  // namespace vorna::cli
