/*
 * Creates a Keycloak user by running the admin tool inside the Keycloak pod through kubectl exec.
 * The command's flags become an options struct, the options become a shell script of two steps,
 * login and create, and that script is handed to bash in the pod. Failures come back as Error, and
 * the success line is printed only once the script has ended well.
 */
#include "cluster/keycloak.h"

#include <ostream>

#include "base/error.h"
#include "base/shell_quote.h"
#include "cluster/kubectl.h"
#include "sys/process_runner.h"

namespace vorna::cluster {
namespace {

// The Keycloak image's layout, as the deployment runs it.
constexpr std::string_view kKcadm = "/opt/bitnami/keycloak/bin/kcadm.sh";
// The login step and the create step must name the same file: the first stores its session there
// and the second reads it.
constexpr std::string_view kKcadmConfig = "/tmp/kcadm.config";

}  // namespace

std::string keycloakAddUserScript(const KeycloakAddUserOptions& options) {
  // The password variable stays literal text here and is expanded by bash in the pod, so its value
  // comes from the pod's environment. For the same reason localhost means the pod itself.
  std::string login = std::string(kKcadm) + " config credentials --config " +
                      std::string(kKcadmConfig) +
                      " --server http://localhost:8080 --realm master --user keycloak"
                      " --password \"$KEYCLOAK_ADMIN_PASSWORD\"";
  // bash parses the finished script, so each option value is quoted; a first name with a blank in
  // it would otherwise split into two words. The address serves as both email and username.
  const std::string email = shellQuote(options.email);
  std::string create =
      std::string(kKcadm) + " create users --config " + std::string(kKcadmConfig) + " -r " +
      shellQuote(options.realm) + " -s email=" + email + " -s username=" + email +
      " -s enabled=true -s emailVerified=true -s firstName=" + shellQuote(options.firstName) +
      " -s lastName=" + shellQuote(options.lastName);
  // With && the user is created only after a successful login, and a failed login becomes the exit
  // status of the whole script.
  return login + " && " + create;
}

void runKeycloakAddUser(const KeycloakAddUserOptions& options, cli::Deps& deps) {
  // Checked before any process is started.
  if (options.email.empty()) throw Error("--email is required");
  // kubectl writes to the output itself, so text still held in these buffers would otherwise
  // appear after its output.
  deps.out.flush();
  deps.err.flush();
  try {
    sys::runChecked(deps.processes,
                    kubectlCommand({{"-n", options.ns, "exec", options.workload, "--", "bash", "-c",
                                     keycloakAddUserScript(options)},
                                    std::nullopt,
                                    KubectlOutput::kPassThrough}));
  } catch (const Error& e) {
    throw wrap("kubectl exec failed", e);
  }
  deps.out << "user " << options.email << " created in realm " << options.realm << "\n";
}

}  // namespace vorna::cluster

namespace vorna {
namespace {

constexpr const char* kAddUserLong =
    "Create a Keycloak user with the given email address so that it can log in via Google "
    "SSO.\n"
    "\n"
    "The user gets emailVerified=true and no password: it authenticates exclusively through\n"
    "Google. kcadm.sh runs inside the Keycloak pod via kubectl exec, so no local credentials\n"
    "or port forwarding are needed.\n"
    "\n"
    "Examples:\n"
    "  vorna keycloak add-user --email jane.doe@gmail.com\n"
    "  vorna keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe";

}  // namespace

void registerKeycloakCommands(cli::Command& root) {
  auto keycloak = std::make_unique<cli::Command>("keycloak", "Keycloak administration utilities");
  auto addUser = std::make_unique<cli::Command>(
      "add-user", "Pre-register a Google account in Keycloak so it can log in via Google SSO");
  addUser->longHelp = kAddUserLong;
  auto& flags = addUser->flags();
  // The defaults shown in the help come from the struct, so the two cannot drift apart.
  const cluster::KeycloakAddUserOptions defaults;
  flags.addString("email", defaults.email, "Google account email address (required)");
  flags.addString("first-name", "", "First name (optional)");
  flags.addString("last-name", "", "Last name (optional)");
  flags.addString("realm", defaults.realm, "Keycloak realm to add the user to");
  flags.addString("namespace", defaults.ns, "Kubernetes namespace of the Keycloak pod");
  flags.addString("workload", defaults.workload,
                  "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  // The values are read when the command runs, by the flag names registered above, so both
  // spellings must agree.
  addUser->run = [](cli::Context& ctx) {
    cluster::runKeycloakAddUser({.email = ctx.getString("email"),
                                 .firstName = ctx.getString("first-name"),
                                 .lastName = ctx.getString("last-name"),
                                 .realm = ctx.getString("realm"),
                                 .ns = ctx.getString("namespace"),
                                 .workload = ctx.getString("workload")},
                                ctx.deps);
  };
  // The move leaves addUser empty, so its flags and its action have to be set before this point.
  keycloak->add(std::move(addUser));
  root.add(std::move(keycloak));
}

}  // namespace vorna
