#pragma once

#include <string>

#include "cli/command.h"
#include "cli/deps.h"

// `vorna keycloak add-user`: pre-registers a Google account in Keycloak by running the
// administration CLI inside the Keycloak pod through `kubectl exec`, where it logs in with the
// administrator password the pod already holds. The program never sees that password.
namespace vorna::cluster {

struct KeycloakAddUserOptions {
  std::string email{};
  std::string firstName{};
  std::string lastName{};
  std::string realm = "kube";
  std::string ns = "authentication";
  std::string workload = "statefulset/keycloak";
};

// The script for `bash -c` in the pod: the CLI's login, then " && " and the user's creation.
// Every value from the options stands in it as one shell-quoted word.
std::string keycloakAddUserScript(const KeycloakAddUserOptions& options);

void runKeycloakAddUser(const KeycloakAddUserOptions& options, cli::Deps& deps);

}  // namespace vorna::cluster

namespace vorna {
// The `keycloak` group with `add-user`.
void registerKeycloakCommands(cli::Command& root);
}  // namespace vorna
