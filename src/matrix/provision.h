#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/command.h"
#include "cli/deps.h"
#include "sys/process_runner.h"

// `matrix provision`: Matrix accounts and compatibility tokens for slots and the dispatcher,
// made by the Matrix Authentication Service's `mas-cli` inside its pod via `kubectl exec`.
namespace vorna::matrix {

struct MatrixProvisionOptions {
  std::string kubeNamespace = "matrix";
  // The server name of the user IDs; one leading https:// or http:// is dropped.
  std::string homeserver{};
  std::vector<std::string> slots{};
  std::string agent = "claude";
  std::string operatorName{};
  bool dispatcher = false;
  std::string format = "table";
  bool save = false;
};

// One provisioned account, as printed.
struct ProvisionResult {
  std::string slot{};  // as given to --slot, or "vorna-dispatcher"
  std::string username{};
  std::string mxid{};
  std::string token{};
  bool created = false;  // this run created the user
  bool saved = false;    // in the credentials file: the table shows the token masked
};

// Provisions the slots in order, then the dispatcher account; the first failure ends the run
// with nothing printed (accounts before it keep their new tokens and saved credentials).
void runMatrixProvision(const MatrixProvisionOptions& options, cli::Deps& deps);

// What one `mas-cli manage` run gave: its standard output and error combined, and its failure
// (a start failure or an unsuccessful exit) when it failed.
struct MasOutput {
  std::string text{};
  std::optional<Error> failure;
};

// kubectl exec -n <namespace> deployment/matrix-matrix-authentication-service -- mas-cli
// manage <toolArgs...>, to completion.
MasOutput masExec(sys::ProcessRunner& processes, std::string_view kubeNamespace,
                  const std::vector<std::string>& toolArgs);

// register-user --yes --no-admin --display-name <display name> <user>: true when created,
// false when the user already exists; other failures throw "register-user %q: <failure>" with
// the trimmed output on the following lines.
bool masRegisterUser(sys::ProcessRunner& processes, std::string_view kubeNamespace,
                     std::string_view username, std::string_view displayName);

// issue-compatibility-token <user>: the first compatibility token in the output. Throws
// "issue-compatibility-token %q: <failure>" or, when the output holds no token, an error
// saying so; the trimmed output follows on the next lines, with any token in it masked.
std::string masIssueToken(sys::ProcessRunner& processes, std::string_view kubeNamespace,
                          std::string_view username);

// The server name of the user IDs: one leading "https://" removed, then one leading "http://".
std::string homeserverDomain(std::string_view homeserver);

// "Claude KMR-1" for an operator and a numbered slot, else "Claude (<slot>)".
std::string slotDisplayName(std::string_view agentTitle, std::string_view operatorName,
                            std::string_view slotName);

// The results as printed: a JSON array for the format "json", else the table.
std::string renderProvisionResults(const std::vector<ProvisionResult>& results,
                                   std::string_view format);

}  // namespace vorna::matrix

namespace vorna {

// Registration step of the `matrix` group and its `provision` command.
void registerMatrixProvisionCommands(cli::Command& root);

}  // namespace vorna
