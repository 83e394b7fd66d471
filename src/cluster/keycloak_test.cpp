/*
 * Tests the user creation from the quoting of single values up to the kubectl command and its
 * failures. The script is compared as exact text, and the command runs against the fake process
 * runner of TestDeps, so no cluster is needed. The fake records each command and keeps
 * passed-through output apart from what the program itself prints.
 */
#include "cluster/keycloak.h"

#include <gtest/gtest.h>

#include "base/shell_quote.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;
using testing::processFailure;
using testing::processOutput;
using testing::TestDeps;

// The first half of each expected script; no option changes it.
constexpr const char* kLogin =
    "/opt/bitnami/keycloak/bin/kcadm.sh config credentials --config /tmp/kcadm.config --server "
    "http://localhost:8080 --realm master --user keycloak --password "
    "\"$KEYCLOAK_ADMIN_PASSWORD\"";

TEST(KeycloakTest, ShellQuotingKeepsEveryValueOneWord) {
  struct Case {
    std::string value, want;
  };
  // A single quote can't stand inside single quotes, so each one closes the word, adds \' and
  // opens it again: o'brien turns into 'o'\''brien'. An empty value becomes '' so that it still
  // counts as a word. Everything else, such as $(id), stays literal.
  const Case cases[] = {
      {"", "''"},
      {"jane@example.com", "'jane@example.com'"},
      {"o'brien@example.com", "'o'\\''brien@example.com'"},
      {"''", "''\\'''\\'''"},
      {"$(id) `id` \"x\" \\ ; &&", "'$(id) `id` \"x\" \\ ; &&'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(shellQuote(c.value), c.want);
  }
}

TEST(KeycloakTest, TheScriptLogsInThenCreatesTheUser) {
  KeycloakAddUserOptions options;
  options.email = "jane@example.com";
  EXPECT_EQ(keycloakAddUserScript(options),
            std::string(kLogin) +
                " && /opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                "-r 'kube' -s email='jane@example.com' -s username='jane@example.com' -s "
                "enabled=true -s emailVerified=true -s firstName='' -s lastName=''");
  // The semicolon in the realm stays within its quotes, so the rest of that value is never a
  // command of its own.
  options = {.email = "o'neil@example.com",
             .firstName = "Mary Ann",
             .lastName = "O'Neil",
             .realm = "my realm; rm -rf /"};
  EXPECT_EQ(keycloakAddUserScript(options),
            std::string(kLogin) +
                " && /opt/bitnami/keycloak/bin/kcadm.sh create users --config /tmp/kcadm.config "
                "-r 'my realm; rm -rf /' -s email='o'\\''neil@example.com' -s "
                "username='o'\\''neil@example.com' -s enabled=true -s emailVerified=true -s "
                "firstName='Mary Ann' -s lastName='O'\\''Neil'");
}

TEST(KeycloakTest, ItExecsIntoTheWorkloadAndReportsTheUser) {
  TestDeps t;
  t.processes.on({"kubectl"}, processOutput("Created new user with id 'abc'\n"));
  KeycloakAddUserOptions options{
      .email = "jane@example.com", .realm = "staff", .ns = "auth", .workload = "pod/keycloak-0"};
  runKeycloakAddUser(options, t.deps());
  ASSERT_EQ(t.processes.commands().size(), 1u);
  const sys::Command kubectl = t.processes.commands()[0];
  EXPECT_EQ(kubectl.argv,
            (std::vector<std::string>{"kubectl", "-n", "auth", "exec", "pod/keycloak-0", "--",
                                      "bash", "-c", keycloakAddUserScript(options)}));
  EXPECT_EQ(kubectl.err.kind(), sys::OutputTarget::Kind::kInherit);
  // The text from kubectl bypasses t.out, which therefore holds just the confirmation line.
  EXPECT_EQ(t.processes.passedThroughOut(), "Created new user with id 'abc'\n");
  EXPECT_EQ(t.out.str(), "user jane@example.com created in realm staff\n");
}

TEST(KeycloakTest, FailuresNameTheStep) {
  TestDeps noEmail;
  EXPECT_EQ(errorOf([&] { runKeycloakAddUser({}, noEmail.deps()); }), "--email is required");
  // The check on the email comes before any process is started.
  EXPECT_TRUE(noEmail.processes.commands().empty());

  TestDeps exists;
  // The reason printed by kubectl has already gone to the error stream, so the error itself
  // carries only the exit status, and no confirmation follows.
  exists.processes.on({"kubectl"}, processFailure(1, "User exists with same username\n"));
  EXPECT_EQ(errorOf([&] { runKeycloakAddUser({.email = "a@b.c"}, exists.deps()); }),
            "kubectl exec failed: exit status 1");
  EXPECT_EQ(exists.out.str(), "");

  TestDeps missing;
  missing.processes.missing("kubectl");
  EXPECT_EQ(errorOf([&] { runKeycloakAddUser({.email = "a@b.c"}, missing.deps()); }),
            "kubectl exec failed: exec: \"kubectl\": executable file not found in $PATH");
}

}  // namespace
}  // namespace vorna::cluster
