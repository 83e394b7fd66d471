/*
 * Turns the options of a new web app into a tree of source files and prints what to do next. The
 * run checks the name and any given hostname, picks the root folder, derives one WebappParams from
 * the options and the deployment, then renders the listed templates one after another. Templates
 * reach the parameters by name through WebappParams::field. The checks come first because the name
 * goes unescaped into paths and file contents. The first error ends the run, and files written
 * before it stay on disk.
 */
#include "cluster/webapp.h"

#include <re2/re2.h>

#include <ostream>

#include "base/error.h"
#include "base/package_values.h"
#include "base/quote.h"
#include "cluster/webapp_templates.h"
#include "sys/file_write.h"

namespace vorna::cluster {
namespace {

// Ends in a slash because the app's name or "k8s/..." is appended to it directly.
constexpr std::string_view kExperimentalArea = "experimental/users/lorimand/";
// The DNS limits: 253 characters for a whole name written with dots, 63 for one label.
constexpr size_t kMaxHostnameLength = 253;
constexpr size_t kMaxLabelLength = 63;

// The ASCII ranges are spelled out so that the answer does not depend on the locale.
bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Refusing an empty label is also what rejects "a..b", a leading dot and a trailing dot, since the
// caller's split yields an empty piece for each.
bool isDnsLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    if (!isLabelChar(c)) return false;
  }
  return true;
}

}  // namespace

// Names match exactly, case included, and nullopt tells the template engine that there is no such
// field. A new member of WebappParams needs an entry here too before a template can use it.
std::optional<TextTemplate::Value> WebappParams::field(std::string_view templateName) const {
  // Pointers keep the table cheap to build: the one text that matches is copied, the others are
  // not.
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"Name", &name},
      {"BazelName", &bazelName},
      {"ImportPath", &importPath},
      {"AppDir", &appDir},
      {"K8sDir", &k8sDir},
      {"Hostname", &hostname},
      {"Namespace", &ns},
      {"ImageRepo", &imageRepo},
      {"ForgeHost", &forgeHost},
      {"ApiServerUrl", &apiServerUrl},
  };
  for (const auto& [fieldName, value] : texts) {
    if (fieldName == templateName) return *value;
  }
  // The flags go back as bool, not text, so that {{if}} tests their truth. As text, "false" would
  // count as true because it is not empty.
  if (templateName == "IsExperimental") return isExperimental;
  if (templateName == "WithOIDC") return withOidc;
  return std::nullopt;
}

void checkWebappName(std::string_view name) {
  // FullMatch requires the whole name to fit, so a valid beginning is not enough. The pattern
  // comes from the package values while the message spells the rule out in words, so a change to
  // one needs a change to the other.
  if (!re2::RE2::FullMatch(name, packageValues().webAppNamePattern)) {
    throw Error("invalid name " + quote(name) +
                ": must be lowercase letters, digits, and hyphens, starting with a letter (no "
                "underscores)");
  }
}

void checkWebappHostname(std::string_view hostname) {
  bool valid = !hostname.empty() && hostname.size() <= kMaxHostnameLength;
  // Walks the labels from left to right and stops at the first bad one or after the last.
  // "app.example.org" is cut at 3 and 11 into "app", "example" and "org"; the last has no dot
  // after it, which ends the loop.
  for (size_t start = 0; valid;) {
    const size_t dot = hostname.find('.', start);
    valid = isDnsLabel(hostname.substr(start, dot == hostname.npos ? hostname.npos : dot - start));
    if (dot == hostname.npos) break;
    // After a trailing dot, start equals the size; substr allows that and returns an empty label,
    // which the next round refuses.
    start = dot + 1;
  }
  if (!valid) {
    throw Error("invalid hostname " + quote(hostname) +
                ": must be a DNS name (labels of letters, digits and hyphens separated by dots)");
  }
}

// Expects a name that has passed checkWebappName; nothing is checked again here.
WebappParams buildWebappParams(const WebappNewOptions& options, const Deployment& deployment) {
  WebappParams p;
  p.name = options.name;
  p.bazelName = options.name;
  // "my-app" becomes "my_app"; paths, namespace and image keep the hyphen.
  for (char& c : p.bazelName) {
    if (c == '-') c = '_';
  }
  p.isExperimental = options.experimental;
  p.withOidc = options.oidc;
  // For "my-app" the standard layout gives the folder tools/my-app and the namespace my-app; the
  // experimental one gives the namespace experimental-my-app, with the prefix that the secret
  // commands insist on. In both, k8sDir ends in the app's name, which printWebappNextSteps relies
  // on.
  if (options.experimental) {
    p.appDir = std::string(kExperimentalArea) + options.name;
    p.k8sDir = std::string(kExperimentalArea) + "k8s/configs/environments/" + options.name;
    p.ns = "experimental-" + options.name;
  } else {
    p.appDir = "tools/" + options.name;
    p.k8sDir = "k8s/configs/environments/" + options.name;
    p.ns = options.name;
  }
  // Built from appDir, so it has to come after the branch above.
  p.importPath = deployment.forgeHost + "/lorimand/vorna/" + p.appDir + "/backend";
  p.hostname =
      options.hostname.empty() ? options.name + "." + deployment.mailDomain : options.hostname;
  p.imageRepo = deployment.forgeHost + "/lorimand/" + options.name;
  p.forgeHost = deployment.forgeHost;
  p.apiServerUrl = deployment.apiServerURL;
  return p;
}

// The experimental flag swaps the templates of main.jsonnet and the environment's BUILD.bazel but
// leaves the output paths' file names alike, so both kinds of app have the same set of files. The
// template app.json.tmpl is written out as spec.json.
std::vector<TmplSpec> webappFileSpecs(const WebappParams& p) {
  const std::string& app = p.appDir;
  const std::string& k8s = p.k8sDir;
  return {
      {"backend/main.go.tmpl", app + "/backend/main.go"},
      {"backend/BUILD.bazel.tmpl", app + "/backend/BUILD.bazel"},
      {"backend/main_test.go.tmpl", app + "/backend/main_test.go"},
      {"frontend/BUILD.bazel.tmpl", app + "/frontend/BUILD.bazel"},
      {"frontend/src/index.html.tmpl", app + "/frontend/src/index.html"},
      {"frontend/src/index.tsx.tmpl", app + "/frontend/src/index.tsx"},
      {"frontend/src/App.tsx.tmpl", app + "/frontend/src/App.tsx"},
      {"frontend/src/style.css.tmpl", app + "/frontend/src/style.css"},
      {"k8s/app.json.tmpl", k8s + "/spec.json"},
      {p.isExperimental ? "k8s/main_experimental.jsonnet.tmpl" : "k8s/main.jsonnet.tmpl",
       k8s + "/main.jsonnet"},
      {p.isExperimental ? "k8s/BUILD_experimental.bazel.tmpl" : "k8s/BUILD.bazel.tmpl",
       k8s + "/BUILD.bazel"},
  };
}

// Works in stages, and a failure in any of them is wrapped with the template or path it concerns.
// Reading and parsing come before the disk is touched, so a template with a syntax error creates
// neither folder nor file. An unknown field is noticed later, when the template is executed and
// the file already exists.
void renderWebappFile(const TmplSpec& spec, const WebappParams& params,
                      const std::filesystem::path& root) {
  std::string_view text;
  try {
    text = readWebappTemplate("templates/" + spec.tmpl);
  } catch (const Error& e) {
    throw wrap("reading template " + spec.tmpl, e);
  }
  // An optional lets the template be filled inside the try and used after it.
  std::optional<TextTemplate> parsed;
  try {
    parsed = TextTemplate::parse(text);
  } catch (const Error& e) {
    throw wrap("parsing template " + spec.tmpl, e);
  }
  const std::filesystem::path path = root / spec.out;
  const std::string dir = path.parent_path().string();
  try {
    sys::makeDirectories(dir, 0755);
  } catch (const Error& e) {
    throw wrap("mkdir " + dir, e);
  }
  sys::UniqueFd fd;
  try {
    fd = sys::createFile(path.string(), 0666);
  } catch (const Error& e) {
    throw wrap("creating " + path.string(), e);
  }
  // The explicit close belongs inside the try: an error can surface as late as the close, and
  // leaving it to the destructor of fd would give no way to report it.
  try {
    const std::string rendered =
        parsed->execute([&params](std::string_view name) { return params.field(name); });
    sys::writeAll(fd.get(), rendered, path.string());
    sys::closeFile(fd, path.string());
  } catch (const Error& e) {
    throw wrap("rendering " + path.string(), e);
  }
}

void printWebappNextSteps(const WebappParams& p, std::ostream& out) {
  // The last folder of k8sDir doubles as the Bazel target's name: k8s/configs/environments/my-app
  // gives //k8s/configs/environments/my-app:my-app.show.
  const std::string base = std::filesystem::path(p.k8sDir).filename().string();
  out << "\nScaffolded " << quote(p.name) << " in " << p.appDir << "/\n\n"
      << "Next steps:\n"
      << "  1. Update BUILD deps:\n"
      << "       bazel run //:gazelle\n"
      << "  2. Build the app:\n       bazel build //" << p.appDir << "/...\n"
      << "  3. Verify the k8s env renders:\n       bazel run //" << p.k8sDir << ":" << base
      << ".show\n";
  if (p.isExperimental) {
    out << "  4. Push image (agent slot convention):\n       bazel run --config=agent //"
        << p.appDir << "/backend:push\n";
  } else {
    out << "  4. Push image:\n       bazel run //" << p.appDir << "/backend:push\n";
  }
  out << "  5. Apply to cluster:\n       bazel run //" << p.k8sDir << ":" << base << ".apply\n";
  if (p.isExperimental) {
    out << "\nNote: for agent-pushed images, use your slot namespace as the repository\n"
        << "(see CLAUDE.md \"Publishing Container Images\" for the convention).\n";
  }
  out << "\nDelete the scaffold before committing if this was just an end-to-end test.\n";
}

void runWebappNew(const WebappNewOptions& options, cli::Deps& deps) {
  checkWebappName(options.name);
  // An empty hostname means that none was given, and buildWebappParams then supplies the default.
  if (!options.hostname.empty()) checkWebappHostname(options.hostname);
  std::string root;
  // bazel run sets this variable to the workspace root and starts the program in another folder,
  // so without it the files would land outside the source tree. Unset or empty, the working
  // directory serves as the root.
  if (auto workspace = deps.env.getenv("BUILD_WORKSPACE_DIRECTORY");
      workspace && !workspace->empty()) {
    root = *workspace;
  } else {
    try {
      root = deps.env.workingDirectory();
    } catch (const Error& e) {
      throw wrap("getting working directory", e);
    }
  }
  const WebappParams params = buildWebappParams(options, deployment());
  for (const TmplSpec& spec : webappFileSpecs(params)) {
    renderWebappFile(spec, params, root);
    // Printed after the file is complete, so when a run fails the output lists just the files that
    // were finished.
    deps.out << "  wrote " << spec.out << "\n";
  }
  printWebappNextSteps(params, deps.out);
}

}  // namespace vorna::cluster

namespace vorna {
namespace {

// The paths in this text repeat those built in buildWebappParams and must change with them.
constexpr const char* kNewLong =
    "Scaffold a Go/React web application: a backend (embedserve) that serves a React/TypeScript\n"
    "frontend from an embedded bundle, the Bazel build files for both, and a Kubernetes\n"
    "environment (Jsonnet rendered by Tanka) behind the cluster's Envoy gateway.\n"
    "\n"
    "By default the app goes to tools/<name>/ and its environment to\n"
    "k8s/configs/environments/<name>/. With --experimental they go to\n"
    "experimental/users/lorimand/<name>/ and the experimental Kubernetes environment\n"
    "(SubnamespaceAnchor pattern). Under bazel run the files land in the workspace root.\n"
    "\n"
    "Examples:\n"
    "  vorna webapp new my-app\n"
    "  vorna webapp new my-app --hostname app.example.org --oidc\n"
    "  vorna webapp new my-experiment --experimental";

}  // namespace

void registerWebappCommands(cli::Command& root) {
  auto webapp = std::make_unique<cli::Command>("webapp", "Web application scaffold and utilities");
  auto create = std::make_unique<cli::Command>(
      "new <name>", "Scaffold a new Go/React web app with k8s environment");
  create->longHelp = kNewLong;
  // Exactly one argument is required, which is what lets the run function read args[0] without a
  // check.
  create->args = cli::ArgRule::exact(1);
  // The default stays empty and the real one appears in the help text, so that the run can tell
  // whether a hostname was given.
  create->flags().addString(
      "hostname", "", "hostname for the app (default <name>." + deployment().mailDomain + ")");
  create->flags().addBool("experimental", false,
                          "scaffold under experimental/users/lorimand/ with SubnamespaceAnchor "
                          "k8s pattern");
  create->flags().addBool("oidc", false,
                          "add OIDC SecurityPolicy to the k8s environment (standard env only)");
  // The names passed to getString and getBool must match the flags declared above.
  create->run = [](cli::Context& ctx) {
    cluster::runWebappNew({.name = ctx.args[0],
                           .hostname = ctx.getString("hostname"),
                           .experimental = ctx.getBool("experimental"),
                           .oidc = ctx.getBool("oidc")},
                          ctx.deps);
  };
  // Ownership moves to the parent here, so the command has to be fully set up before this line.
  webapp->add(std::move(create));
  root.add(std::move(webapp));
}

}  // namespace vorna
