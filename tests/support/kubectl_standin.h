#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace vorna::testing {

// Puts the stand-in kubectl (tests/standins/kubectl.h) first on the sandbox's PATH under the
// name "kubectl", with a fresh state folder (KUBECTL_STANDIN_DIR) whose path it returns. Files
// that `exec ... cat PATH` should find go below <state>/files.
std::filesystem::path installKubectlStandin(Sandbox& sandbox);

// The calls the stand-in recorded in that state folder, in order.
std::vector<ShimCall> kubectlCalls(const std::filesystem::path& state);

}  // namespace vorna::testing
