// The files of deploy/: the systemd units pass systemd-analyze verify, the Kubernetes
// manifests parse and hang together, and the command lines of both name only flags the
// program has (run through the real binary with --help appended).
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kDeploy = fs::path(VORNA_SOURCE_DIR) / "deploy";

class DeployFilesTest : public ::testing::Test {
 protected:
  // Every document of the YAML files, in order.
  std::vector<JsonMap> manifests(const std::vector<std::string>& files) {
    static constexpr const char* kScript = R"(
import json, sys, yaml
docs = []
for path in sys.argv[1:]:
    with open(path) as f:
        docs += [d for d in yaml.safe_load_all(f) if d is not None]
print(json.dumps(docs))
)";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", kScript};
    for (const std::string& f : files) argv.push_back((kDeploy / "kubernetes" / f).string());
    const RunResult r = runInSandbox(sandbox_, argv);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<JsonMap> out;
    if (r.exitCode == 0) {
      for (const JsonMap& doc : parseJson(r.out)) out.push_back(doc);
    }
    return out;
  }

  // Runs a service's command line with the program replaced by the binary under test and
  // --help appended: an unknown flag or a broken quoting fails it.
  void expectCommandLineParses(const std::string& shellCommand) {
    std::string command =
        std::regex_replace(shellCommand, std::regex(R"((^|[ "])(/usr/local/bin/)?vorna )"),
                           std::string("$1") + kVornaBinary + " ");
    const RunResult r = runInSandbox(sandbox_, {"/bin/sh", "-c", command + " --help"});
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.err;
    EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command << "\n" << r.out;
  }

  Sandbox sandbox_;
};

const JsonMap* findKind(const std::vector<JsonMap>& docs, const std::string& kind,
                        const std::string& name) {
  for (const JsonMap& d : docs) {
    if (d.value("kind", "") == kind && d["metadata"].value("name", "") == name) return &d;
  }
  ADD_FAILURE() << "no " << kind << " " << name;
  return nullptr;
}

// Whether every label of the selector is among the labels.
bool selects(const JsonMap& selector, const JsonMap& labels) {
  if (!selector.is_object() || selector.empty()) return false;
  for (const auto& [key, value] : selector.items()) {
    if (!labels.contains(key) || labels[key] != value) return false;
  }
  return true;
}

// A workload's pod template: selector, Service, disruption budget, probes on named ports,
// secrets mounted read-only as files and never put into the environment.
void checkWorkload(const JsonMap& workload, const JsonMap& service, const JsonMap& budget,
                   const std::string& probedContainer) {
  const JsonMap& pod = workload["spec"]["template"];
  const JsonMap& labels = pod["metadata"]["labels"];
  EXPECT_TRUE(selects(workload["spec"]["selector"]["matchLabels"], labels));
  EXPECT_TRUE(selects(service["spec"]["selector"], labels));
  EXPECT_TRUE(selects(budget["spec"]["selector"]["matchLabels"], labels));

  std::set<std::string> secretVolumes;
  for (const JsonMap& v : pod["spec"]["volumes"]) {
    if (v.contains("secret")) secretVolumes.insert(v["name"].get<std::string>());
  }
  EXPECT_FALSE(secretVolumes.empty());
  bool probed = false;
  for (const JsonMap& c : pod["spec"]["containers"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    for (const JsonMap& e : c.value("env", JsonMap::array())) {
      EXPECT_FALSE(e.contains("valueFrom") && e["valueFrom"].contains("secretKeyRef")) << e;
    }
    for (const JsonMap& m : c["volumeMounts"]) {
      if (secretVolumes.contains(m["name"].get<std::string>())) {
        EXPECT_EQ(m["readOnly"], true);
      }
    }
    EXPECT_EQ(c["securityContext"]["allowPrivilegeEscalation"], false);
    if (c["name"] != probedContainer) continue;
    probed = true;
    std::set<std::string> ports;
    for (const JsonMap& p : c["ports"]) ports.insert(p["name"].get<std::string>());
    EXPECT_EQ(c["livenessProbe"]["httpGet"]["path"], "/livez");
    EXPECT_EQ(c["readinessProbe"]["httpGet"]["path"], "/readyz");
    for (const char* probe : {"livenessProbe", "readinessProbe"}) {
      EXPECT_TRUE(ports.contains(c[probe]["httpGet"]["port"].get<std::string>())) << probe;
    }
    const std::string target = service["spec"]["ports"][0]["targetPort"];
    EXPECT_TRUE(ports.contains(target)) << target;
  }
  EXPECT_TRUE(probed);
}

TEST_F(DeployFilesTest, KubernetesManifestsHangTogether) {
  const std::vector<JsonMap> docs = manifests({"dispatcher.yaml", "slots.yaml"});
  const JsonMap* dispatcher = findKind(docs, "Deployment", "vorna-dispatcher");
  const JsonMap* dispatcherService = findKind(docs, "Service", "vorna-dispatcher");
  const JsonMap* dispatcherBudget = findKind(docs, "PodDisruptionBudget", "vorna-dispatcher");
  const JsonMap* slots = findKind(docs, "StatefulSet", "kube-slot");
  const JsonMap* slotService = findKind(docs, "Service", "kube-slot");
  const JsonMap* slotBudget = findKind(docs, "PodDisruptionBudget", "vorna-slots");
  ASSERT_TRUE(dispatcher && dispatcherService && dispatcherBudget && slots && slotService &&
              slotBudget);
  checkWorkload(*dispatcher, *dispatcherService, *dispatcherBudget, "dispatcher");
  checkWorkload(*slots, *slotService, *slotBudget, "listener");
  EXPECT_EQ((*dispatcher)["spec"]["replicas"], 1);
  EXPECT_EQ((*dispatcher)["spec"]["strategy"]["type"], "Recreate");
  // Slot pods' host names name their slots, reached through the headless Service.
  EXPECT_EQ((*slots)["spec"]["serviceName"], "kube-slot");
  EXPECT_EQ((*slotService)["spec"]["clusterIP"], "None");
  // The listener sits beside the agent, sharing the WAKEUP log's folder.
  std::set<std::string> containers;
  for (const JsonMap& c : (*slots)["spec"]["template"]["spec"]["containers"]) {
    containers.insert(c["name"].get<std::string>());
  }
  EXPECT_EQ(containers, (std::set<std::string>{"agent", "listener"}));

  // The dispatcher's command line, with the secret files it reads.
  const JsonMap& d = (*dispatcher)["spec"]["template"]["spec"]["containers"][0];
  sandbox_.setEnv("POD_NAMESPACE", "vorna");
  sandbox_.setEnv("VORNA_REPO", "o/r");
  expectCommandLineParses(d["args"][0].get<std::string>());
  // The listener's, as Kubernetes hands it over.
  for (const JsonMap& c : (*slots)["spec"]["template"]["spec"]["containers"]) {
    if (c["name"] != "listener") continue;
    std::string line = "vorna";
    for (const JsonMap& a : c["args"]) line += " '" + a.get<std::string>() + "'";
    expectCommandLineParses(line);
  }
  // The example Secrets carry every key the pods read.
  const std::vector<JsonMap> examples = manifests({"examples/secrets.yaml"});
  const JsonMap* dispatcherSecret = findKind(examples, "Secret", "vorna-dispatcher");
  const JsonMap* slotSecret = findKind(examples, "Secret", "vorna-slots");
  ASSERT_TRUE(dispatcherSecret && slotSecret);
  for (const char* key : {"forgejo-token", "dispatch-secret"}) {
    EXPECT_TRUE((*dispatcherSecret)["stringData"].contains(key)) << key;
    EXPECT_NE(d["args"][0].get<std::string>().find("/run/secrets/vorna/" + std::string(key)),
              std::string::npos);
  }
  EXPECT_TRUE((*slotSecret)["stringData"].contains("credentials.json"));
}

// The ExecStart of a unit, with systemd's "$$" for a dollar undone and %i filled in.
std::string execStart(const std::string& unit, const std::string& instance) {
  std::smatch m;
  if (!std::regex_search(unit, m, std::regex(R"(\nExecStart=([^\n]+))"))) return {};
  std::string line = m[1];
  line = std::regex_replace(line, std::regex(R"(\$\$)"), "$");
  return std::regex_replace(line, std::regex("%i"), instance);
}

TEST_F(DeployFilesTest, SystemdUnitsVerifyAndStartTheServices) {
  const fs::path units = sandbox_.makeDir("units");
  for (const char* name : {"vorna-dispatcher.service", "vorna-listener@.service"}) {
    fs::copy_file(kDeploy / "systemd" / name, units / name);
  }
  const std::string dispatcher = sandbox_.readFile(units / "vorna-dispatcher.service");
  const std::string listener = sandbox_.readFile(units / "vorna-listener@.service");
  for (const std::string* unit : {&dispatcher, &listener}) {
    for (const char* setting :
         {"\nRestart=on-failure\n", "\nNoNewPrivileges=yes\n", "\nStandardError=journal\n",
          "\nLoadCredential=dispatch-secret:/etc/vorna/dispatch-secret\n",
          "\nWantedBy=multi-user.target\n"}) {
      EXPECT_NE(unit->find(setting), std::string::npos) << setting;
    }
  }
  EXPECT_NE(dispatcher.find("\nDynamicUser=yes\n"), std::string::npos);
  EXPECT_NE(dispatcher.find("\nStateDirectory=vorna\n"), std::string::npos);

  if (fs::exists("/usr/bin/systemd-analyze")) {
    const RunResult r =
        runInSandbox(sandbox_, {"/usr/bin/systemd-analyze", "verify", "--man=no",
                                (units / "vorna-dispatcher.service").string(),
                                (units / "vorna-listener@vorna-slot-1.service").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }

  // The command lines as systemd runs them.
  const fs::path credentials = sandbox_.makeDir("credentials");
  sandbox_.writeFile("credentials/forgejo-token", "t");
  sandbox_.writeFile("credentials/dispatch-secret", "s");
  sandbox_.setEnv("CREDENTIALS_DIRECTORY", credentials.string());
  sandbox_.setEnv("VORNA_DISPATCHER_FLAGS", "--repo o/r --slot s=http://127.0.0.1:1");
  sandbox_.setEnv("VORNA_LISTENER_PORT", "19999");
  sandbox_.setEnv("VORNA_LISTENER_FLAGS", "--all --events dispatch");
  for (const std::string& line : {execStart(dispatcher, ""), execStart(listener, "vorna-slot-1")}) {
    // /bin/sh -c '<command>': the command with the program under test.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(/bin/sh -c '(.*)')"))) << line;
    expectCommandLineParses(m[1]);
  }
}

}  // namespace
}  // namespace vorna::testing
