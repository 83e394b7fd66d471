#include "families.h"

#include <algorithm>
#include <optional>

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
namespace {

// `artifact save` goes into `artifact` before the group joins the root.
void registerArtifactGroup(Command& root) {
  auto artifact = std::make_unique<Command>("artifact", "Manage agent artifacts stored in pondra");
  registerArtifactCommands(*artifact);
  root.add(std::move(artifact));
}

// The mirror commands go into `forgejo` before the group joins the root; the provisioning
// step adds to it later.
void registerForgejoGroup(Command& root) {
  auto forgejo =
      std::make_unique<Command>("forgejo", "Manage Forgejo resources (users, tokens, etc.)");
  registerForgejoMirrorCommands(*forgejo);
  root.add(std::move(forgejo));
}

constexpr FamilyStep kSteps[] = {
    {{"agent"}, registerAgentGroup},
    {{"agent"}, registerAgentSlotInfo, {"slot-info"}},
    {{"agent"}, registerAgentWakeup, {"wakeup"}},
    {{"agent"}, registerAgentOneShots, {"register", "deregister", "done", "opened-pr"}},
    {{"artifact"}, registerArtifactGroup},
    {{"ci"}, registerCiLogsCommands},
    {{"ci"}, registerCiStatusCommands},
    {{"ci"}, registerCiWorkflowCommands},
    {{"comment"}, registerCommentCommands},
    {{"codesearch"}, registerCodesearchCommands},
    {{"search"}, registerSearchCommands},
    {{"dispatcher"}, registerDispatcherCommands},
    {{"forgejo"}, registerForgejoGroup},
    {{"forgejo"}, registerForgejoProvisionCommands},
    {{"issue"}, registerIssueCommands},
    {{"keycloak"}, registerKeycloakCommands},
    {{"logs"}, registerLogsCommands},
    {{"matrix-send", "matrix-read", "matrix-rooms"}, registerMatrixCommands},
    {{"matrix"}, registerMatrixProvisionCommands},
    {{"pr"}, registerPrCommands},
    {{"secret"}, registerSecretCommands},
    {{"webapp"}, registerWebappCommands},
    // Last, as they describe the tree the steps above built: `completion` needs all of it.
    {{"completion", "version"}, registerToolCommands, {}, true},
};

// Where the first word that could name a command of the root stands, read as the command frame
// reads it: no group that steps fill declares flags of its own, so "--name" and "-x" (but
// --help and -h) take the next word as their value; "--" ends the search.
std::optional<size_t> firstCommandWord(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") break;
    if (w.empty()) continue;
    if (w[0] != '-') return i;
    if (w.find('=') != std::string::npos) continue;
    const bool takesValue = (w.size() > 2 && w.starts_with("--") && w != "--help") ||
                            (w.size() == 2 && w[1] != '-' && w[1] != 'h');
    if (takesValue) ++i;
  }
  return std::nullopt;
}

template <size_t N>
bool holds(const std::array<std::string_view, N>& names, std::string_view word) {
  return !word.empty() && std::find(names.begin(), names.end(), word) != names.end();
}

}  // namespace

std::unique_ptr<Command> newRootCommand() {
  return std::make_unique<Command>("vorna", "TRUV vorna monorepo toolkit");
}

std::span<const FamilyStep> familySteps() { return kSteps; }

void registerFamilies(Command& root) {
  for (const FamilyStep& step : kSteps) step.registerInto(root);
}

void registerFamiliesFor(Command& root, const std::vector<std::string>& args) {
  const std::optional<size_t> at = firstCommandWord(args);
  const std::string_view word = at ? std::string_view(args[*at]) : std::string_view();
  auto makes = [&word](const FamilyStep& step) { return holds(step.topLevel, word); };
  const auto wanted = std::find_if(std::begin(kSteps), std::end(kSteps), makes);
  if (wanted == std::end(kSteps) ||
      std::any_of(std::begin(kSteps), std::end(kSteps),
                  [&](const FamilyStep& s) { return makes(s) && s.wholeTree; })) {
    registerFamilies(root);
    return;
  }
  // The next command word, read the same way without the first.
  std::vector<std::string> rest = args;
  rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(*at));
  const std::optional<size_t> nextAt = firstCommandWord(rest);
  const std::string_view next = nextAt ? std::string_view(rest[*nextAt]) : std::string_view();
  const bool partial = std::any_of(std::begin(kSteps), std::end(kSteps), [&](const FamilyStep& s) {
    return makes(s) && holds(s.below, next);
  });
  for (const FamilyStep& step : kSteps) {
    if (!makes(step)) continue;
    if (partial && !step.below.front().empty() && !holds(step.below, next)) continue;
    step.registerInto(root);
  }
}

}  // namespace vorna::cli
