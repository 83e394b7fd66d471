#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/deployment.h"
#include "cli/command.h"
#include "cli/deps.h"
#include "cluster/webapp_template.h"

// `vorna webapp new`: scaffolds a Go/React web app with its Bazel files and a Tanka
// environment, from templates carried inside the program.
namespace vorna::cluster {

struct WebappNewOptions {
  std::string name{};
  std::string hostname{};  // empty: <name>.<mail domain>
  bool experimental = false;
  bool oidc = false;
};

// The values the templates draw on; the templates name them as below (`{{.BazelName}}`).
struct WebappParams {
  std::string name{};             // Name
  std::string bazelName{};        // BazelName: the name with "_" for "-"
  std::string importPath{};       // ImportPath: Go import path of the backend
  std::string appDir{};           // AppDir
  std::string k8sDir;           // K8sDir
  std::string hostname{};         // Hostname
  std::string ns{};               // Namespace
  std::string imageRepo{};        // ImageRepo
  std::string forgeHost{};        // ForgeHost: the deployment's forge, for Go module paths
  std::string apiServerUrl{};     // ApiServerUrl: the deployment's Kubernetes API server
  bool isExperimental = false;  // IsExperimental
  bool withOidc = false;        // WithOIDC

  std::optional<TextTemplate::Value> field(std::string_view templateName) const;
};

WebappParams buildWebappParams(const WebappNewOptions& options, const Deployment& deployment);

// One file to produce: the template (below "templates/") and the output path relative to the
// workspace root.
struct TmplSpec {
  std::string tmpl{};
  std::string out{};
};

// The eleven files of a run, in the order they are written.
std::vector<TmplSpec> webappFileSpecs(const WebappParams& params);

// Renders one template into root/out, creating folders as needed and overwriting the file.
void renderWebappFile(const TmplSpec& spec, const WebappParams& params,
                      const std::filesystem::path& root);

void printWebappNextSteps(const WebappParams& params, std::ostream& out);

// Rejects what the templates could not carry safely: a name outside "^[a-z][a-z0-9-]*$", a
// host name that is not a DNS name.
void checkWebappName(std::string_view name);
void checkWebappHostname(std::string_view hostname);

void runWebappNew(const WebappNewOptions& options, cli::Deps& deps);

}  // namespace vorna::cluster

namespace vorna {
// The `webapp` group with `new`.
void registerWebappCommands(cli::Command& root);
}  // namespace vorna
