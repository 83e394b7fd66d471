#include "support/kubectl_standin.h"

#include <fstream>

#include "base/json.h"

namespace vorna::testing {

std::filesystem::path installKubectlStandin(Sandbox& sandbox) {
  std::filesystem::path state = sandbox.makeDir("kubectl-state");
  sandbox.makeDir("kubectl-state/files");
  sandbox.writeFile("shims/kubectl",
                    std::string("#!/bin/sh\nexec '") + VORNA_STANDINS_BINARY + "' kubectl \"$@\"\n",
                    std::filesystem::perms::owner_all);
  sandbox.setEnv("KUBECTL_STANDIN_DIR", state.string());
  return state;
}

std::vector<ShimCall> kubectlCalls(const std::filesystem::path& state) {
  std::vector<ShimCall> calls;
  std::ifstream in(state / "calls.jsonl");
  std::string line;
  // Each line is one JSON object; when calls.jsonl cannot be opened the loop never runs and the
  // result is empty.
  while (std::getline(in, line)) {
    const JsonMap value = JsonMap::parse(line);
    calls.push_back(
        {value.at("args").get<std::vector<std::string>>(), value.at("stdin").get<std::string>()});
  }
  return calls;
}

}  // namespace vorna::testing
