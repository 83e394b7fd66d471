// secret generate|grant, keycloak add-user, webapp new and artifact save: the real binary
// against the stand-in kubectl, a real shell, jsonnet, and the pondra stand-in (FUSE over
// SQLite).
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/kubectl_standin.h"
#include "support/pondra_standin.h"
#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

// The frame's failure shape: "Error: <message>" (after whatever kubectl wrote), the usage
// text, the bare message; status 1 and nothing on standard output.
void expectFailure(const RunResult& result, const std::string& message) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  // The message is searched for anywhere because output from kubectl may come before it; the usage
  // text in between is not compared.
  EXPECT_NE(result.err.find("Error: " + message + "\n"), std::string::npos) << result.err;
  // The newline in front demands the bare message on a line of its own; a final "Error: ..." line
  // would not satisfy it.
  EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
}

// The same text is expected for the bare prefix "experimental-", which the command also refuses,
// so the wording alone does not tell the two cases apart.
std::string namespaceError(const std::string& ns) {
  return "namespace \"" + ns +
         "\" does not begin with \"experimental-\"; this command is restricted to experimental "
         "namespaces (see CLAUDE.md)";
}

// Lists directories as well as files, so an empty result means that nothing at all was left there.
// The directory must exist, because the iterator throws otherwise; the order of the entries is
// unspecified.
std::vector<std::string> filesBelow(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(entry.path(), dir).string());
  }
  return out;
}

class SecretTest : public ::testing::Test {
 protected:
  // state_ is computed from sandbox_, and members are initialised in the order they are declared,
  // so sandbox_ has to stay declared before state_.
  SecretTest() : state_(installKubectlStandin(sandbox_)) {}

  // The one manifest kubectl received, as a YAML parser reads it.
  YAML::Node appliedManifest() {
    const auto calls = kubectlCalls(state_);
    // GoogleTest's ASSERT macros need a void function, so this one uses EXPECT and returns an
    // empty node itself when there was no call, instead of indexing an empty vector.
    EXPECT_EQ(calls.size(), 1u);
    if (calls.empty()) return {};
    // "-f -" makes kubectl read the manifest from standard input, so the secret values do not
    // appear in its argument list.
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"apply", "-f", "-"}));
    return YAML::Load(calls[0].stdinData);
  }

  Sandbox sandbox_;
  fs::path state_;
};

TEST_F(SecretTest, GenerateAppliesRandomValuesThatNeverShowAnywhere) {
  const RunResult result = runVorna(sandbox_, {"secret", "generate", "experimental-shop/db-creds",
                                               "--key", "api-key", "--key", "db.password"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const YAML::Node manifest = appliedManifest();
  EXPECT_EQ(manifest["apiVersion"].as<std::string>(), "v1");
  EXPECT_EQ(manifest["kind"].as<std::string>(), "Secret");
  EXPECT_EQ(manifest["type"].as<std::string>(), "Opaque");
  EXPECT_EQ(manifest["metadata"]["name"].as<std::string>(), "db-creds");
  EXPECT_EQ(manifest["metadata"]["namespace"].as<std::string>(), "experimental-shop");
  ASSERT_EQ(manifest["stringData"].size(), 2u);
  std::vector<std::string> values;
  for (const char* key : {"api-key", "db.password"}) {
    const std::string value = manifest["stringData"][key].as<std::string>();
    // A value is 43 characters from a set of 64, at six bits each room for 258 bits. None of these
    // characters needs quoting in a shell word.
    EXPECT_TRUE(RE2::FullMatch(value, "[A-Za-z0-9_-]{43}")) << value;
    values.push_back(value);
  }
  // Each key must get a value of its own; one random value shared by the whole secret would fail
  // here.
  EXPECT_NE(values[0], values[1]);

  // kubectl's own line, then the snippet; no value in any output, no file left behind.
  EXPECT_EQ(result.out,
            "secret/db-creds configured\n"
            "\nSecret experimental-shop/db-creds applied. Jsonnet snippet:\n\n"
            "// In your container spec:\nenv+: [\n"
            "  { name: \"API_KEY\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: "
            "\"api-key\" } } },\n"
            "  { name: \"DB_PASSWORD\", valueFrom: { secretKeyRef: { name: \"db-creds\", key: "
            "\"db.password\" } } },\n"
            "],\n");
  EXPECT_EQ(result.err, "");
  // The values come from the manifest that was applied, so this looks for the real secrets of this
  // run and not for a pattern.
  for (const std::string& value : values) {
    EXPECT_EQ(result.out.find(value), std::string::npos);
    EXPECT_EQ(result.err.find(value), std::string::npos);
  }
  // Covers temporary files and the working directory, the two places where a manifest could have
  // been written on its way to kubectl.
  EXPECT_TRUE(filesBelow(sandbox_.tmpDir()).empty());
  EXPECT_TRUE(filesBelow(sandbox_.workDir()).empty());

  // A second run applies fresh values.
  ASSERT_EQ(
      runVorna(sandbox_, {"secret", "generate", "experimental-shop/db-creds", "--key", "api-key"})
          .exitCode,
      0);
  const auto calls = kubectlCalls(state_);
  ASSERT_EQ(calls.size(), 2u);
  // values[0] belonged to "api-key" in the first run. It must be absent from the second manifest,
  // so running the command again replaces the value.
  EXPECT_EQ(calls[1].stdinData.find(values[0]), std::string::npos);
}

TEST_F(SecretTest, GrantStoresTypedLinesAndPromptsOnStandardError) {
  // Holds a double quote, angle brackets, an ampersand, a backslash and spaces, which need care
  // when text is placed in a quoted manifest string.
  const std::string tricky = "pa\"ss <&> \\ word";
  // Two lines answer three keys, so the last key meets the end of the input and is stored empty.
  // The lines end in CR LF, and neither character may become part of a value.
  const RunResult result = runVorna(sandbox_,
                                    {"secret", "grant", "experimental-shop/oauth", "--key",
                                     "client-id", "--key", "client-secret", "--key", "spare"},
                                    "id-123\r\n" + tricky + "\r\n");
  ASSERT_EQ(result.exitCode, 0) << result.err;

  const std::string raw = kubectlCalls(state_).at(0).stdinData;
  EXPECT_NE(raw.find("  \"client-secret\": \"pa\\\"ss \\u003c\\u0026\\u003e \\\\ word\"\n"),
            std::string::npos)
      << raw;
  const YAML::Node manifest = appliedManifest();
  EXPECT_EQ(manifest["stringData"]["client-id"].as<std::string>(), "id-123");
  EXPECT_EQ(manifest["stringData"]["client-secret"].as<std::string>(), tricky);
  EXPECT_EQ(manifest["stringData"]["spare"].as<std::string>(), "");  // input ended

  // The input is a pipe here, so no line break follows a prompt and the three run together; on a
  // terminal each prompt is followed by one.
  EXPECT_EQ(result.err,
            "Value for \"client-id\": Value for \"client-secret\": Value for \"spare\": ");
  EXPECT_EQ(result.out,
            "secret/oauth configured\n"
            "Secret experimental-shop/oauth applied with key(s): client-id, client-secret, "
            "spare\n");
  for (const std::string& value : {std::string("id-123"), tricky}) {
    EXPECT_EQ(result.out.find(value), std::string::npos);
    EXPECT_EQ(result.err.find(value), std::string::npos);
  }
}

// Runs `vorna secret grant` on a pseudo-terminal (its standard input, output and error, and
// its controlling terminal) and types `keys` at its prompts. Prints "at prompt: echo on|off"
// for each prompt, everything the terminal showed between "<<<" and ">>>", "after: echo
// on|off" and the exit status. With `interrupt`, types Ctrl-C at the second prompt instead.
constexpr const char* kOnTerminal = R"PY(
import os, select, subprocess, sys, termios, fcntl
interrupt, values, argv = sys.argv[1] == "1", sys.argv[2].split(","), sys.argv[3:]
master, slave = os.openpty()
def ctty():
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
child = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                         preexec_fn=ctty)
shown = b""
def read_until(text):
    global shown
    while text not in shown:
        ready, _, _ = select.select([master], [], [], 20)
        if not ready:
            return False
        try:
            piece = os.read(master, 4096)
        except OSError:
            return False
        if not piece:
            return False
        shown += piece
    return True
def echo():
    return "on" if termios.tcgetattr(slave)[3] & termios.ECHO else "off"
for i, value in enumerate(values):
    prompt = b"Value for \"k%d\": " % (i + 1)
    if not read_until(prompt):
        break
    print("at prompt: echo " + echo())
    if interrupt and i == 1:
        os.write(master, b"\x03")
        break
    os.write(master, value.encode() + b"\n")
status = child.wait(timeout=20)
after = echo()
os.close(slave)  # with no slave left open, reading the master ends after what is left
read_until(b"\0never\0")
print("<<<" + shown.decode(errors="replace") + ">>>")
print("after: echo " + after)
print("status %d" % status)
)PY";

TEST_F(SecretTest, GrantDoesNotShowTypedValuesAndGivesTheTerminalBackEvenOnCtrlC) {
  const std::string first = "typed-s3cret-one";
  const std::string second = "typed-s3cret-two";
  const std::vector<std::string> grant = {kVornaBinary, "secret", "grant", "experimental-a/db",
                                          "--key",      "k1",     "--key", "k2"};
  // With python3 -c the script sees "0" as sys.argv[1], the typed values as sys.argv[2] and the
  // vorna command after that. The values are joined with a comma and split on it again, so they
  // must not contain one.
  std::vector<std::string> argv = {"python3", "-c", kOnTerminal, "0", first + "," + second};
  argv.insert(argv.end(), grant.begin(), grant.end());
  RunResult result = runInSandbox(sandbox_, argv);
  // This is the status of the Python helper. The status of vorna itself is printed by the helper
  // as its last line and checked below.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.find(first), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(second), std::string::npos) << result.out;
  // The terminal turns a line feed into CR LF. Each prompt is followed directly by that pair, so
  // nothing that was typed appeared on the screen.
  EXPECT_NE(result.out.find("at prompt: echo off\nat prompt: echo off\n<<<Value for \"k1\": \r\n"
                            "Value for \"k2\": \r\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("applied with key(s): k1, k2"), std::string::npos) << result.out;
  // Echo is read again after vorna has exited, so "on" shows that the terminal was given back as
  // it was before the prompts.
  EXPECT_TRUE(result.out.ends_with(">>>\nafter: echo on\nstatus 0\n")) << result.out;
  const YAML::Node manifest = appliedManifest();
  EXPECT_EQ(manifest["stringData"]["k1"].as<std::string>(), first);
  EXPECT_EQ(manifest["stringData"]["k2"].as<std::string>(), second);

  // Ctrl-C at the second prompt: the signal ends the run, nothing is applied, echo is back on.
  argv[3] = "1";
  result = runInSandbox(sandbox_, argv);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out.find(first), std::string::npos) << result.out;
  // Python reports a child ended by a signal as the negative signal number, so -2 is SIGINT. A
  // program that caught Ctrl-C and exited normally would show a status of zero or more.
  EXPECT_TRUE(result.out.ends_with(">>>\nafter: echo on\nstatus -2\n")) << result.out;
  // The one recorded call belongs to the first run; the interrupted one must not add a second, not
  // even for the value already typed.
  EXPECT_EQ(kubectlCalls(state_).size(), 1u);
}

TEST_F(SecretTest, RejectedCallsApplyNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases take in the flag and argument counts, the shape of namespace/name, the namespace
  // rule and the characters of a key. "experimental-/db" has the prefix but nothing after it and
  // is refused like "dev".
  const Case cases[] = {
      {{"generate", "experimental-a/b"}, "required flag(s) \"key\" not set"},
      {{"grant", "--key", "k"}, "accepts 1 arg(s), received 0"},
      {{"generate", "a/b", "c/d", "--key", "k"}, "accepts 1 arg(s), received 2"},
      {{"generate", "myapp", "--key", "k"}, "expected namespace/name, got \"myapp\""},
      {{"grant", "experimental-/db", "--key", "k"}, namespaceError("experimental-")},
      {{"generate", "dev/db", "--key", "k"}, namespaceError("dev")},
      {{"grant", "experimental-a/db", "--key", "a: b"},
       "invalid key \"a: b\": must be 1 to 253 letters, digits, \"-\", \"_\" or \".\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args{"secret"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Input is waiting, so a grant that wrongly got as far as reading would have a value to go on
    // with.
    const RunResult result = runVorna(sandbox_, args, "typed\n");
    expectFailure(result, c.message);
    // A rejected call must fail before the first prompt, so that nobody types a secret for a
    // command that cannot succeed.
    EXPECT_EQ(result.err.find("Value for"), std::string::npos);
  }
  // Checked once after the loop: the records build up across the cases, so a single apply by one
  // of them shows here.
  EXPECT_TRUE(kubectlCalls(state_).empty());
}

// Runs vorna with a directory as standard input, which fails at the first read.
RunResult runWithUnreadableInput(const Sandbox& sandbox, const std::vector<std::string>& args) {
  // The shell takes the first word after the script as $0, here the vorna binary, and the rest as
  // "$@", which keeps each argument whole. Opening / for reading works and only the read fails.
  // exec replaces the shell, so the status and output are those of vorna.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" < /", kVornaBinary};
  argv.insert(argv.end(), args.begin(), args.end());
  return runInSandbox(sandbox, argv);
}

TEST_F(SecretTest, AnUnreadableInputIsAnErrorAndNothingIsApplied) {
  // A failed read must be told apart from the end of the input: the end gives an empty value, as
  // the spare key shows in an earlier test, while an error stops the command.
  expectFailure(runWithUnreadableInput(
                    sandbox_, {"secret", "grant", "experimental-shop/oauth", "--key", "client-id"}),
                "reading value for \"client-id\": read /dev/stdin: is a directory");
  EXPECT_TRUE(kubectlCalls(state_).empty());
}

TEST_F(SecretTest, AFailedApplyShowsKubectlsMessageAndFails) {
  sandbox_.writeFile(state_ / "apply-rejects", "error: secrets is forbidden\n");
  for (const char* command : {"generate", "grant"}) {
    SCOPED_TRACE(command);
    const RunResult result =
        runVorna(sandbox_, {"secret", command, "experimental-a/db", "--key", "k"}, "typed-value\n");
    // Standard output must be empty too, so neither the Jsonnet snippet nor the "applied" line may
    // be printed before kubectl has succeeded.
    expectFailure(result, "kubectl apply: exit status 1");
    EXPECT_NE(result.err.find("error: secrets is forbidden\n"), std::string::npos);
    EXPECT_EQ(result.err.find("typed-value"), std::string::npos);
  }
  // No kubectl at all.
  sandbox_.setEnv("PATH", (sandbox_.root() / "empty").string());
  // PATH now names a directory without kubectl, so the program cannot even be started. The message
  // then tells of the lookup and not of an exit status.
  expectFailure(runVorna(sandbox_, {"secret", "generate", "experimental-a/db", "--key", "k"}),
                "kubectl apply: exec: \"kubectl\": executable file not found in $PATH");
}

class KeycloakTest : public ::testing::Test {
 protected:
  KeycloakTest() : state_(installKubectlStandin(sandbox_)) {}
  Sandbox sandbox_;
  fs::path state_;
};

TEST_F(KeycloakTest, EveryValueReachesTheCliUnchangedThroughARealShell) {
  const std::string email = "o'brien+test@example.com";
  // The names, the realm and the address hold quotes, a command substitution, backquotes, a
  // semicolon, a star and spaces, each of which a shell would act on if left unquoted. The
  // trailing "extra" is accepted and has no effect on the call.
  const RunResult result =
      runVorna(sandbox_, {"keycloak", "add-user", "--email", email, "--first-name", "Mary Ann",
                          "--last-name", "O'Neil $(id) `x`", "--realm", "my realm;*", "--workload",
                          "pod/keycloak-0", "--namespace", "auth", "extra"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "Logging into http://localhost:8080 as user keycloak of realm master\n"
            "user " +
                email + " created in realm my realm;*\n");

  const auto calls = kubectlCalls(state_);
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<std::string>& args = calls[0].args;
  // Asserted before the slices and args[7] below, which would read past the end of a shorter list.
  ASSERT_EQ(args.size(), 8u);
  // What follows bash -c is a single argument, so kubectl passes the whole script on as one string
  // and only the shell in the pod interprets it.
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"-n", "auth", "exec", "pod/keycloak-0", "--", "bash", "-c"}));

  // The script as the pod's shell would run it, with a recording kcadm.sh in the CLI's place.
  std::string script = args[7];
  const std::string cli = "/opt/bitnami/keycloak/bin/kcadm.sh";
  ASSERT_EQ(script.find(cli), 0u) << script;
  // Each round searches from the start, so the loop ends only because the shim's path does not
  // contain the path it replaces. Both commands in the script are redirected this way.
  for (size_t at; (at = script.find(cli)) != std::string::npos;) {
    script.replace(at, cli.size(), (sandbox_.shimDir() / "kcadm.sh").string());
  }
  sandbox_.addShim("kcadm.sh");
  // The variable is set only after vorna has run, so the password seen below can come only from
  // the script expanding it in the pod's shell; vorna itself did not know it.
  sandbox_.setEnv("KEYCLOAK_ADMIN_PASSWORD", "pw with 'quotes' and spaces");
  ASSERT_EQ(runInSandbox(sandbox_, {"/bin/sh", "-c", script}).exitCode, 0);
  const auto cliCalls = sandbox_.shimCalls("kcadm.sh");
  // The login comes first and the creation second, and both name the same --config file, through
  // which the second finds the session of the first.
  ASSERT_EQ(cliCalls.size(), 2u);
  EXPECT_EQ(
      cliCalls[0].args,
      (std::vector<std::string>{"config", "credentials", "--config", "/tmp/kcadm.config",
                                "--server", "http://localhost:8080", "--realm", "master", "--user",
                                "keycloak", "--password", "pw with 'quotes' and spaces"}));
  // The address serves as email and as username. "$(id)" and the backquoted x must arrive as plain
  // text; a list with more, fewer or changed words would mean that the shell had split or expanded
  // something.
  EXPECT_EQ(cliCalls[1].args, (std::vector<std::string>{
                                  "create", "users", "--config", "/tmp/kcadm.config", "-r",
                                  "my realm;*", "-s", "email=" + email, "-s", "username=" + email,
                                  "-s", "enabled=true", "-s", "emailVerified=true", "-s",
                                  "firstName=Mary Ann", "-s", "lastName=O'Neil $(id) `x`"}));
}

TEST_F(KeycloakTest, DefaultsAndFailures) {
  ASSERT_EQ(runVorna(sandbox_, {"keycloak", "add-user", "--email", "a@b.c"}).exitCode, 0);
  const auto calls = kubectlCalls(state_);
  ASSERT_EQ(calls.size(), 1u);
  // Only --email was given, so the namespace "authentication" and the workload
  // "statefulset/keycloak" are the command's defaults.
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 4),
            (std::vector<std::string>{"-n", "authentication", "exec", "statefulset/keycloak"}));
  EXPECT_NE(calls[0].args[7].find(" -r 'kube' "), std::string::npos);
  // Names that were not given are still sent, as empty quoted strings, so the argument list keeps
  // the same shape.
  EXPECT_NE(calls[0].args[7].find(" -s firstName='' -s lastName=''"), std::string::npos);

  expectFailure(runVorna(sandbox_, {"keycloak", "add-user"}), "--email is required");
  // An empty address is treated like a missing one. The count below stays at the one successful
  // call, so the check comes before kubectl is started.
  expectFailure(runVorna(sandbox_, {"keycloak", "add-user", "--email", ""}), "--email is required");
  EXPECT_EQ(kubectlCalls(state_).size(), 1u);

  sandbox_.writeFile(state_ / "exec-fails", "User exists with same username\n");
  const RunResult exists = runVorna(sandbox_, {"keycloak", "add-user", "--email", "a@b.c"});
  expectFailure(exists, "kubectl exec failed: exit status 1");
  // What the pod's command wrote comes first, ahead of the "Error: " line, so the user sees the
  // cause before the bare exit status.
  EXPECT_TRUE(exists.err.starts_with(
      "User exists with same username\ncommand terminated with exit code 1\n"));
}

// Scaffolds into a workspace directory of its own and judges the result in two ways: by text found
// in the written files, and by evaluating the generated Jsonnet. The hosts set in the constructor
// are made up, so each can be recognised where it turns up in the output.
class WebappTest : public ::testing::Test {
 protected:
  WebappTest() {
    sandbox_.setEnv("VORNA_FORGE_HOST", "forge.test.example");
    sandbox_.setEnv("VORNA_MAIL_DOMAIN", "apps.test.example");
    sandbox_.setEnv("VORNA_API_SERVER_URL", "https://k8s.test.example:6443");
    // bazel run sets this variable to the root of the user's workspace, because it starts the
    // program in another directory.
    sandbox_.setEnv("BUILD_WORKSPACE_DIRECTORY", workspace_.string());
    // The libraries the generated Jsonnet imports, as small stand-ins.
    sandbox_.writeFile("jsonnet/k8s/configs/templates/base.libsonnet",
                       "{ Deployment(namespace, name, replicas, labels, containers):: {\n"
                       "  apiVersion: 'apps/v1', kind: 'Deployment',\n"
                       "  metadata: { name: name, namespace: namespace, labels: labels },\n"
                       "  spec: { replicas: replicas, selector: { matchLabels: labels },\n"
                       "    template: { metadata: { labels: labels },\n"
                       "      spec: { containers: containers } } } } }\n");
    // The image name in the rendered deployment takes its domain from here: "forgejo." plus this
    // value gives forgejo.truv.test.
    sandbox_.writeFile("jsonnet/k8s/configs/cluster.libsonnet", "{ baseDomain: 'truv.test' }\n");
    // Returns its own arguments as an object, so a test can read from the evaluated result what
    // the generated code passed in.
    sandbox_.writeFile("jsonnet/k8s/configs/templates/envoy-gateway.libsonnet",
                       "{ KubeTruvSecurityPolicy(namespace, name, hostname):: {\n"
                       "  kind: 'SecurityPolicy', namespace: namespace, name: name,\n"
                       "  hostname: hostname } }\n");
    // A recognisable value, which lets the OIDC test show that the client secret is taken from
    // this import.
    sandbox_.writeFile("jsonnet/k8s/configs/environments/network/secrets.libsonnet",
                       "{ oauth2_kube_client_secret: 'from-network' }\n");
  }

  RunResult runNew(std::vector<std::string> args) {
    args.insert(args.begin(), {"webapp", "new"});
    return runVorna(sandbox_, args);
  }

  std::string read(const std::string& relative) { return sandbox_.readFile(workspace_ / relative); }

  // The environment as Tanka would render it: main.jsonnet evaluated by jsonnet.
  JsonMap evaluate(const std::string& k8sDir) {
    // -J adds the directory of small libraries to the import search path, so an import of
    // k8s/configs/templates/base.libsonnet finds the one written in the constructor. Jsonnet
    // evaluates lazily, so the output also proves that each field it contains could be computed.
    const RunResult result =
        runInSandbox(sandbox_, {"jsonnet", "-J", sandbox_.path("jsonnet").string(),
                                (workspace_ / k8sDir / "main.jsonnet").string()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return JsonMap::parse(result.out);
  }

  // Maps each file's path relative to the workspace to its content. Comparing two snapshots
  // therefore finds added, missing and changed files at once; empty directories are not noticed.
  std::map<std::string, std::string> snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(workspace_)) {
      if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), workspace_).string()] = sandbox_.readFile(entry.path());
      }
    }
    return files;
  }

  Sandbox sandbox_;
  // Initialised from sandbox_, so it must be declared after it. The constructor body already uses
  // it, which is fine because members are ready before the body runs.
  fs::path workspace_ = sandbox_.makeDir("workspace");
};

TEST_F(WebappTest, TheStandardLayoutRendersEveryFileIntoTheWorkspace) {
  const RunResult result = runNew({"my-app"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const std::string app = "tools/my-app", k8s = "k8s/configs/environments/my-app";
  std::string wrote;
  for (const std::string& file :
       {app + "/backend/main.go", app + "/backend/BUILD.bazel", app + "/backend/main_test.go",
        app + "/frontend/BUILD.bazel", app + "/frontend/src/index.html",
        app + "/frontend/src/index.tsx", app + "/frontend/src/App.tsx",
        app + "/frontend/src/style.css", k8s + "/spec.json", k8s + "/main.jsonnet",
        k8s + "/BUILD.bazel"}) {
    // Builds the expected report in the order of the list, so the order in which the files are
    // announced is part of the check.
    wrote += "  wrote " + file + "\n";
  }
  EXPECT_EQ(result.out,
            wrote +
                "\nScaffolded \"my-app\" in tools/my-app/\n\nNext steps:\n"
                "  1. Update BUILD deps:\n       bazel run //:gazelle\n"
                "  2. Build the app:\n       bazel build //tools/my-app/...\n"
                "  3. Verify the k8s env renders:\n"
                "       bazel run //k8s/configs/environments/my-app:my-app.show\n"
                "  4. Push image:\n       bazel run //tools/my-app/backend:push\n"
                "  5. Apply to cluster:\n"
                "       bazel run //k8s/configs/environments/my-app:my-app.apply\n"
                "\nDelete the scaffold before committing if this was just an end-to-end test.\n");
  // Eight files of the app and three of the environment make up the list above; the count shows
  // that no unannounced file was written.
  EXPECT_EQ(snapshot().size(), 11u);
  EXPECT_TRUE(filesBelow(sandbox_.workDir()).empty());  // not in the working directory

  // Backend.
  const std::string mainGo = read(app + "/backend/main.go");
  for (const char* text :
       {"\"forge.test.example/lorimand/vorna/tools/webapp/embedserve\"",
        "//go:embed bundle_tar.tar", "os.Getenv(\"PORT\")", "port = \"8080\"", "\"/healthz\"",
        "\"/api/v1/hello\"", "embedserve.CORS(", "\"hello from my-app\"", "application/json",
        "\"my-app listening on :%s\""}) {
    EXPECT_NE(mainGo.find(text), std::string::npos) << text;
  }
  // The app name appears in two forms: targets use my_app, with the hyphen replaced, while paths
  // and the image repository keep my-app.
  const std::string backendBuild = read(app + "/backend/BUILD.bazel");
  for (const char* text :
       {"name = \"bundle_tar\"", "\"//tools/my-app/frontend:bundle.css\"",
        "\"//tools/my-app/frontend:bundle.js\"", "\"//tools/my-app/frontend:src/index.html\"",
        "out = \"bundle_tar.tar\"", "package_dir = \"dist\"", "name = \"my_app_lib\"",
        "importpath = \"forge.test.example/lorimand/vorna/tools/my-app/backend\"",
        "\"//visibility:private\"", "\"//tools/webapp/embedserve\"", "name = \"my_app\"",
        "goarch = \"amd64\"", "goos = \"linux\"", "pure = \"on\"", "name = \"my_app_test\"",
        "srcs = [\"main_test.go\"]", "webapp_image(", "//tools/webapp:go_react_app.bzl",
        "repository = \"forge.test.example/lorimand/my-app\""}) {
    EXPECT_NE(backendBuild.find(text), std::string::npos) << text;
  }
  const std::string test = read(app + "/backend/main_test.go");
  EXPECT_NE(test.find("\"/healthz\""), std::string::npos);
  EXPECT_NE(test.find("\"/api/v1/hello\""), std::string::npos);

  // Frontend.
  const std::string frontendBuild = read(app + "/frontend/BUILD.bazel");
  for (const char* text :
       {"\"//tools/my-app:__subpackages__\"", "exports_files([\"src/index.html\"])",
        "name = \"bundle\"", "entry_point = \"src/index.tsx\"", "\"src/App.tsx\"",
        "\"src/style.css\"", "node_modules/react-dom\"", "node_modules/@types/react\""}) {
    EXPECT_NE(frontendBuild.find(text), std::string::npos) << text;
  }
  // The page, the bundle and the script have to agree: the page loads bundle.css and bundle.js,
  // which the backend packs, and offers the element "root" that index.tsx looks up.
  const std::string html = read(app + "/frontend/src/index.html");
  for (const char* text :
       {"<html lang=\"en\">", "charset=\"UTF-8\"", "name=\"viewport\"", "<title>my-app</title>",
        "href=\"bundle.css\"", "<div id=\"root\"></div>", "src=\"bundle.js\""}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  EXPECT_NE(read(app + "/frontend/src/index.tsx").find("getElementById(\"root\")"),
            std::string::npos);
  const std::string appTsx = read(app + "/frontend/src/App.tsx");
  // The path that is fetched is the one main.go serves, so the two templates have to be changed
  // together.
  for (const char* text : {"<h1>my-app</h1>", "\"loading...\"", "fetch(\"/api/v1/hello\")",
                           "data.message", "setMessage(\"error\")", "import \"./style.css\""}) {
    EXPECT_NE(appTsx.find(text), std::string::npos) << text;
  }
  const std::string css = read(app + "/frontend/src/style.css");
  for (const char* text : {"margin: 0;", "sans-serif", "max-width: 800px;", "margin: 2rem auto;",
                           "padding: 0 1rem;"}) {
    EXPECT_NE(css.find(text), std::string::npos) << text;
  }

  // The Tanka environment.
  const JsonMap spec = JsonMap::parse(read(k8s + "/spec.json"));
  EXPECT_EQ(spec, JsonMap::parse(R"({
    "apiVersion": "tanka.dev/v1alpha1", "kind": "Environment",
    "metadata": {"name": "environments/my-app",
                 "namespace": "environments/my-app/main.jsonnet"},
    "spec": {"apiServer": "https://k8s.test.example:6443", "namespace": "my-app",
             "resourceDefaults": {}, "expectVersions": {}, "injectLabels": true}})"));

  JsonMap env = evaluate(k8s);
  // The five are the namespace, deployment, service, gateway and httproute; an object added to the
  // template makes this count fail.
  EXPECT_EQ(env.size(), 5u);  // no OIDC objects
  EXPECT_EQ(env["namespace"]["kind"], "Namespace");
  EXPECT_EQ(env["namespace"]["metadata"]["name"], "my-app");
  const JsonMap& deployment = env["deployment"];
  EXPECT_EQ(deployment["spec"]["replicas"], 1);
  EXPECT_EQ(deployment["metadata"]["labels"], JsonMap::parse(R"({"app": "my-app"})"));
  EXPECT_EQ(deployment["spec"]["template"]["spec"]["containers"], JsonMap::parse(R"([{
    "name": "my-app", "image": "forgejo.truv.test/lorimand/my-app:latest",
    "ports": [{"containerPort": 8080, "name": "http"}],
    "env": [{"name": "PORT", "value": "8080"}],
    "livenessProbe": {"httpGet": {"path": "/healthz", "port": 8080},
                      "initialDelaySeconds": 5, "periodSeconds": 30},
    "readinessProbe": {"httpGet": {"path": "/healthz", "port": 8080},
                       "initialDelaySeconds": 3, "periodSeconds": 10},
    "resources": {"requests": {"cpu": "10m", "memory": "32Mi"},
                  "limits": {"cpu": "200m", "memory": "128Mi"}}}])"));
  // The first service port is 80 and forwards to the container's 8080, while the route below
  // refers to the service by port 8080.
  EXPECT_EQ(env["service"]["spec"]["ports"][0],
            JsonMap::parse(R"({"name": "http", "port": 80, "targetPort": 8080})"));
  const JsonMap& gateway = env["gateway"];
  EXPECT_EQ(gateway["metadata"]["name"], "main");
  ASSERT_EQ(gateway["spec"]["listeners"].size(), 1u);
  EXPECT_EQ(gateway["spec"]["listeners"][0]["protocol"], "HTTPS");
  EXPECT_EQ(gateway["spec"]["listeners"][0]["hostname"], "my-app.apps.test.example");
  EXPECT_EQ(gateway["spec"]["listeners"][0]["tls"]["certificateRefs"][0]["name"], "my-app-cert");
  const JsonMap& route = env["httproute"];
  EXPECT_EQ(route["metadata"]["name"], "my-app");
  EXPECT_EQ(route["spec"]["hostnames"], JsonMap::parse(R"(["my-app.apps.test.example"])"));
  EXPECT_EQ(route["spec"]["parentRefs"][0]["name"], "main");
  EXPECT_EQ(route["spec"]["rules"][0]["backendRefs"][0],
            JsonMap::parse(R"({"name": "my-app", "port": 8080})"));
  // The route's port is one the service offers.
  bool offered = false;
  // A route names a service port and not a container port. The first entry has port 80, so the
  // service needs another one with port 8080 for the route to reach it.
  for (const auto& port : env["service"]["spec"]["ports"]) offered |= port["port"] == 8080;
  EXPECT_TRUE(offered);

  // No trace of the OIDC blocks, and no blank line where they were.
  const std::string jsonnet = read(k8s + "/main.jsonnet");
  EXPECT_EQ(jsonnet.find("networkSecrets"), std::string::npos);
  // The spot where the OIDC import would stand must close up to exactly one blank line between the
  // imports and the first local.
  EXPECT_NE(jsonnet.find("envoy-gateway.libsonnet';\n\nlocal namespace"), std::string::npos);
  EXPECT_TRUE(jsonnet.ends_with("    },\n  },\n}\n")) << jsonnet;
  const std::string k8sBuild = read(k8s + "/BUILD.bazel");
  EXPECT_NE(k8sBuild.find("    deps = [\n        \"//k8s/configs/templates\",\n    ],\n"),
            std::string::npos)
      << k8sBuild;
  for (const char* text :
       {"jsonnet_to_json(", "name = \"main\"", "src = \"main.jsonnet\"", "outs = [\"main.json\"]",
        "\"//visibility:public\"", "load(\"//tools/k8s:tanka.bzl\", \"tanka_environment\")",
        "tanka_environment(\n    name = \"my-app\",\n    main = \":main\",\n"
        "    spec = \"spec.json\","}) {
    EXPECT_NE(k8sBuild.find(text), std::string::npos) << text;
  }
  // An opening "{{" would be a placeholder that was not filled in, and three newlines in a row a
  // removed block that left its blank line behind. A template that needs a literal "{{" would also
  // fail here.
  for (const auto& [file, content] : snapshot()) {
    EXPECT_EQ(content.find("{{"), std::string::npos) << file;
    EXPECT_EQ(content.find("\n\n\n"), std::string::npos) << file;
  }
}

TEST_F(WebappTest, OidcAddsTheImportTheTwoObjectsAndTheDependency) {
  ASSERT_EQ(runNew({"my-app", "--oidc", "--hostname", "shop.example.org"}).exitCode, 0);
  const std::string k8s = "k8s/configs/environments/my-app";
  const std::string jsonnet = read(k8s + "/main.jsonnet");
  EXPECT_NE(jsonnet.find("envoy-gateway.libsonnet';\nlocal networkSecrets = import "
                         "'k8s/configs/environments/network/secrets.libsonnet';\n\nlocal "
                         "namespace"),
            std::string::npos)
      << jsonnet;
  JsonMap env = evaluate(k8s);
  // The five standard objects plus oidc_client_secret and the security policy, which is stored
  // under my_app.
  EXPECT_EQ(env.size(), 7u);
  EXPECT_EQ(env["oidc_client_secret"]["metadata"]["name"], "oidc-kube-secret");
  // The value is not in the generated file; it appears only when Jsonnet evaluates the import of
  // the network secrets.
  EXPECT_EQ(env["oidc_client_secret"]["stringData"]["client-secret"], "from-network");
  EXPECT_EQ(env["my_app"], JsonMap::parse(R"({"kind": "SecurityPolicy", "namespace": "my-app",
                                               "name": "my-app",
                                               "hostname": "shop.example.org"})"));
  // The given host name replaces the default my-app.apps.test.example, and the gateway, the route
  // and the policy must all use the same one.
  EXPECT_EQ(env["gateway"]["spec"]["listeners"][0]["hostname"], "shop.example.org");
  EXPECT_EQ(env["httproute"]["spec"]["hostnames"][0], "shop.example.org");
  EXPECT_NE(read(k8s + "/BUILD.bazel")
                .find("    deps = [\n        \"//k8s/configs/environments/network:secrets_lib\",\n"
                      "        \"//k8s/configs/templates\",\n    ],\n"),
            std::string::npos);
}

TEST_F(WebappTest, TheExperimentalLayoutIgnoresOidc) {
  const RunResult plain = runNew({"lab", "--experimental", "--hostname", "lab.example.org"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // Kept from the run without --oidc. The second run writes to the same places, so equal snapshots
  // mean equal content in each file and no additional ones.
  const auto files = snapshot();
  ASSERT_EQ(runNew({"lab", "--experimental", "--hostname", "lab.example.org", "--oidc"}).exitCode,
            0);
  EXPECT_EQ(snapshot(), files);  // --oidc changes nothing

  const std::string app = "experimental/users/lorimand/lab";
  const std::string k8s = "experimental/users/lorimand/k8s/configs/environments/lab";
  EXPECT_TRUE(files.count(app + "/backend/main.go"));
  EXPECT_TRUE(plain.out.ends_with(
      "  4. Push image (agent slot convention):\n"
      "       bazel run --config=agent //experimental/users/lorimand/lab/backend:push\n"
      "  5. Apply to cluster:\n"
      "       bazel run //experimental/users/lorimand/k8s/configs/environments/lab:lab.apply\n"
      "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
      "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n"
      "\nDelete the scaffold before committing if this was just an end-to-end test.\n"));
  // The namespace is the app's name with "experimental-" in front, so "lab" becomes
  // "experimental-lab", although directories and image keep the short name.
  EXPECT_EQ(JsonMap::parse(files.at(k8s + "/spec.json"))["spec"]["namespace"], "experimental-lab");
  EXPECT_NE(files.at(app + "/backend/BUILD.bazel")
                .find("importpath = \"forge.test.example/lorimand/vorna/" + app + "/backend\""),
            std::string::npos);

  JsonMap env = evaluate(k8s);
  EXPECT_EQ(env.size(), 5u);
  // Instead of a Namespace the layout creates an anchor inside the parent "experimental", from
  // which the hierarchical namespace controller makes the child namespace.
  EXPECT_EQ(env["namespace"], JsonMap::parse(R"({"apiVersion": "hnc.x-k8s.io/v1alpha2",
      "kind": "SubnamespaceAnchor",
      "metadata": {"name": "experimental-lab", "namespace": "experimental"}})"));
  // The image comes from the forge host in the environment, unlike the standard layout, which
  // builds the name from the cluster's base domain.
  EXPECT_EQ(env["deployment"]["spec"]["template"]["spec"]["containers"][0]["image"],
            "forge.test.example/lorimand/lab:latest");
  EXPECT_EQ(env["deployment"]["metadata"]["namespace"], "experimental-lab");
  EXPECT_EQ(env["gateway"]["spec"]["listeners"][0]["hostname"], "lab.example.org");
  EXPECT_EQ(env["httproute"]["spec"]["hostnames"][0], "lab.example.org");
  const std::string build = files.at(k8s + "/BUILD.bazel");
  EXPECT_NE(build.find("        \"//experimental/users/lorimand/k8s/configs/templates\",\n"
                       "        \"//k8s/configs/templates\",\n"),
            std::string::npos);
  EXPECT_EQ(build.find("secrets_lib"), std::string::npos);
}

TEST_F(WebappTest, ASecondRunOverwritesEveryFile) {
  ASSERT_EQ(runNew({"my-app"}).exitCode, 0);
  const auto first = snapshot();
  for (const auto& [file, content] : first) {
    // The stale text is longer than the rendered file, so a write that did not truncate would
    // leave a tail behind and the snapshots would differ.
    sandbox_.writeFile(workspace_ / file, "stale " + content + content);
  }
  ASSERT_EQ(runNew({"my-app"}).exitCode, 0);
  EXPECT_EQ(snapshot(), first);
}

TEST_F(WebappTest, WithoutTheBazelVariableTheWorkingDirectoryIsTheRoot) {
  sandbox_.unsetEnv("BUILD_WORKSPACE_DIRECTORY");
  ASSERT_EQ(runNew({"my-app"}).exitCode, 0);
  // The scaffold falls back to the directory the command was started in, and the old workspace
  // directory must stay empty.
  EXPECT_TRUE(fs::is_regular_file(sandbox_.workDir() / "tools/my-app/backend/main.go"));
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(WebappTest, BadInputWritesNothing) {
  const std::string nameRule =
      ": must be lowercase letters, digits, and hyphens, starting with a letter (no "
      "underscores)";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // A name must begin with a lowercase letter, so "My-app" and "1app" fail at their first
  // character and "my_app" at its underscore. The bad host name comes with a valid app name, so
  // only the host name check can refuse it.
  const Case cases[] = {
      {{}, "accepts 1 arg(s), received 0"},
      {{"a", "b"}, "accepts 1 arg(s), received 2"},
      {{"My-app"}, "invalid name \"My-app\"" + nameRule},
      {{"my_app"}, "invalid name \"my_app\"" + nameRule},
      {{"1app"}, "invalid name \"1app\"" + nameRule},
      {{""}, "invalid name \"\"" + nameRule},
      {{"ok", "--hostname", "x.org';evil"},
       "invalid hostname \"x.org';evil\": must be a DNS name (labels of letters, digits and "
       "hyphens separated by dots)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(runNew(c.args), c.message);
  }
  // The last case has a usable name, so this also shows that the host name is checked before the
  // first file is written.
  EXPECT_TRUE(snapshot().empty());
}

// Saves artifacts through a mounted file system backed by a database and reads the rows back from
// the database. pondra_ is built from sandbox_ and declared after it, so it is destroyed first,
// while the sandbox still exists.
class ArtifactTest : public ::testing::Test {
 protected:
  RunResult save(std::vector<std::string> args, const std::string& content) {
    // The mount is passed before the test's own arguments, and the content goes in on standard
    // input.
    args.insert(args.begin(), {"artifact", "save", "--pondra-mount", pondra_.mount().string()});
    return runVorna(sandbox_, args, content);
  }

  Sandbox sandbox_;
  PondraStandin pondra_{sandbox_};
};

TEST_F(ArtifactTest, TheFirstSaveCreatesTheTableAndTheRowHasAllSevenColumns) {
  // Mounting needs support from the machine, so without it the test is reported as skipped, with
  // the reason, and does not fail.
  if (!pondra_.mounted()) GTEST_SKIP() << "FUSE is not usable here: " << pondra_.why();
  sandbox_.setEnv("VORNA_SLOT", "slot-4");
  sandbox_.setEnv("CLAUDE_SESSION_ID", "session-9");
  const RunResult result =
      save({"--title", "Flaky tests", "--type", "analysis", "--tags", "ci,flaky"},
           "Line one\r\n\nline three\n\n\n");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");

  std::string id;
  // The id is captured from the output so that the stored row can be matched with what the user
  // was told.
  ASSERT_TRUE(RE2::FullMatch(result.out, "artifact (\\d{13}-[0-9a-f]{6}) saved\n", &id))
      << result.out;
  const auto rows = pondra_.rows("artifacts");
  ASSERT_EQ(rows.size(), 1u);
  // A copy, because created_at is erased from it. The time differs from run to run, so only its
  // shape is checked, and the remaining columns are compared exactly.
  auto row = rows[0];
  const std::string createdAt = row["created_at"];
  EXPECT_TRUE(RE2::FullMatch(createdAt, "20\\d\\d-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"))
      << createdAt;
  row.erase("created_at");
  // Comparing the whole map makes a missing or additional column fail. The three line breaks at
  // the end of the input are gone, while the CR LF and the blank line inside the text are kept.
  EXPECT_EQ(row, (std::map<std::string, std::string>{{"id", id},
                                                     {"slot", "slot-4"},
                                                     {"session_id", "session-9"},
                                                     {"type", "analysis"},
                                                     {"title", "Flaky tests"},
                                                     {"content", "Line one\r\n\nline three"},
                                                     {"tags", "ci,flaky"}}));

  // Later saves find the table; defaults and the slot fallback.
  sandbox_.unsetEnv("VORNA_SLOT");
  // Used only when VORNA_SLOT is not set. The blanks around the name must be trimmed, so "slot-2"
  // is stored.
  sandbox_.setEnv("SLOT_NAME", " slot-2 ");
  sandbox_.unsetEnv("CLAUDE_SESSION_ID");
  const RunResult second = save({"--title", "Empty"}, "");
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const auto both = pondra_.rows("artifacts");
  ASSERT_EQ(both.size(), 2u);
  // The order of the rows is not assumed; the new row is the one whose id differs from the first.
  const auto& other = both[0].at("id") == id ? both[1] : both[0];
  EXPECT_EQ(other.at("slot"), "slot-2");
  EXPECT_EQ(other.at("session_id"), "");
  EXPECT_EQ(other.at("type"), "note");
  EXPECT_EQ(other.at("content"), "");
  EXPECT_EQ(other.at("tags"), "");
}

TEST_F(ArtifactTest, AnExistingTableIsUsedAsItIs) {
  if (!pondra_.mounted()) GTEST_SKIP() << "FUSE is not usable here: " << pondra_.why();
  // The CHECK makes the database itself refuse one type, which gives a save that fails halfway.
  // The other columns have defaults, so a row can exist before all of them have been written.
  pondra_.exec(
      "CREATE TABLE artifacts (id TEXT PRIMARY KEY, slot TEXT NOT NULL DEFAULT '', session_id "
      "TEXT NOT NULL DEFAULT '', type TEXT NOT NULL DEFAULT 'note' CHECK (type <> 'bogus'), "
      "title TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', created_at TEXT NOT "
      "NULL DEFAULT '', tags TEXT NOT NULL DEFAULT '')");
  const RunResult ok = save({"--title", "t", "--slot", "s", "--session", "x"}, "body");
  ASSERT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_TRUE(filesBelow(pondra_.mount() / ".create").empty());  // no statement written

  // A value the database refuses stops the save; the columns written before it stay.
  const RunResult refused = save({"--title", "t2", "--type", "bogus", "--slot", "s2"}, "x");
  std::string id;
  // A failed save prints no id, so it is taken from the path in the error message.
  ASSERT_TRUE(RE2::PartialMatch(refused.err, "artifacts/(\\d{13}-[0-9a-f]{6})/", &id))
      << refused.err;
  const std::string column = (pondra_.mount() / "artifacts" / id / "type.txt").string();
  // The refusal arrives when the column's file is closed, so the result of close has to be
  // examined; success of the write alone proves nothing.
  expectFailure(refused, "writing column type.txt: close " + column + ": invalid argument");
  const auto rows = pondra_.rows("artifacts");
  ASSERT_EQ(rows.size(), 2u);
  const auto& partial = rows[0].at("id") == id ? rows[0] : rows[1];
  // The slot was written before the type was refused. The type therefore still has the table's
  // default "note", and the title, which comes later, is still empty.
  EXPECT_EQ(partial.at("slot"), "s2");
  EXPECT_EQ(partial.at("type"), "note");
  EXPECT_EQ(partial.at("title"), "");
}

TEST(ArtifactCommandTest, ArgumentsAnUnreadableInputAndAnUnusableMount) {
  Sandbox sandbox;
  const fs::path mount = sandbox.workDir() / "pondra";
  fs::create_directories(mount);
  expectFailure(runWithUnreadableInput(sandbox, {"artifact", "save", "--title", "t",
                                                 "--pondra-mount", mount.string()}),
                "reading stdin: read /dev/stdin: is a directory");
  // The input is read before the mount is touched, so a failed read leaves no half-made row or
  // table request.
  EXPECT_TRUE(fs::is_empty(mount));
  expectFailure(runVorna(sandbox, {"artifact", "save"}, "x"), "required flag(s) \"title\" not set");
  // A regular file used as the parent of the mount makes creating directories fail. The message
  // names this file, the component where it stopped, and not the deeper path that was asked for.
  const fs::path file = sandbox.writeFile("not-a-folder", "");
  expectFailure(
      runVorna(sandbox,
               {"artifact", "save", "--title", "t", "--pondra-mount", (file / "pondra").string()},
               "x"),
      "mkdir .create/artifacts: mkdir " + file.string() + ": not a directory");
}

}  // namespace
}  // namespace vorna::testing
