// The stand-in kubectl's answers for the cluster tools: `apply -f -` (secrets) and
// `-n NS exec WORKLOAD -- bash -c SCRIPT` (identity-provider users). Both calls, manifest and
// script included, are in the call record; nothing is applied and no script runs.
#include <yaml-cpp/yaml.h>

#include <fstream>
#include <iterator>

#include "standins/kubectl.h"

namespace vorna::standins {
namespace {

// The content of <state>/<name> when the file is there: a test's switch for a failure mode.
std::optional<std::string> setting(const KubectlInvocation& call, const char* name) {
  std::ifstream in(call.state / name, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "secret/NAME" as kubectl names the object of a manifest, read with a YAML parser.
std::string objectName(const std::string& manifest) {
  try {
    const YAML::Node name = YAML::Load(manifest)["metadata"]["name"];
    if (name.IsScalar()) return "secret/" + name.as<std::string>();
  } catch (const YAML::Exception&) {
    // Not a manifest kubectl could read: named as it would leave it unnamed.
  }
  return "secret/<unnamed>";
}

}  // namespace

std::optional<KubectlReply> kubectlApply(const KubectlInvocation& call) {
  if (call.args != std::vector<std::string>{"apply", "-f", "-"}) return std::nullopt;
  if (auto rejection = setting(call, "apply-rejects")) return KubectlReply{1, "", *rejection};
  return KubectlReply{0, objectName(call.stdinData) + " configured\n", ""};
}

std::optional<KubectlReply> kubectlExecScript(const KubectlInvocation& call) {
  const auto& a = call.args;
  if (a.size() != 8 || a[0] != "-n" || a[2] != "exec" || a[4] != "--" || a[5] != "bash" ||
      a[6] != "-c") {
    return std::nullopt;
  }
  if (auto failure = setting(call, "exec-fails")) {
    return KubectlReply{1, "", *failure + "command terminated with exit code 1\n"};
  }
  return KubectlReply{0, "Logging into http://localhost:8080 as user keycloak of realm master\n",
                      ""};
}

}  // namespace vorna::standins
