/*
 * Builds the temporary folder tree and the environment that programs under test run with, and
 * writes shell shims that log their calls there. A shim script saves its arguments and input in a
 * folder of its own and adds that folder's name to an "order" file; shimCalls later follows that
 * file to rebuild the calls. Paths go through one helper, so the file functions take both
 * root-relative and absolute ones.
 */
#include "support/sandbox.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/shell_quote.h"

#include "support/test_util.h"

namespace vorna::testing {

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Sandbox::Sandbox() {
  // Creating the nested .calls folder also creates the shim folder above it.
  for (const fs::path& dir : {home(), workDir(), tmpDir(), shimDir() / ".calls"}) {
    fs::create_directories(dir);
  }
  env_ = {{"PATH", shimDir().string() + ":/usr/local/bin:/usr/bin:/bin"},
          {"HOME", home().string()},
          {"TMPDIR", tmpDir().string()},
          {"LANG", "C.UTF-8"}};
}

Sandbox::~Sandbox() = default;

void Sandbox::setEnv(const std::string& name, std::string value) { env_[name] = std::move(value); }

void Sandbox::unsetEnv(const std::string& name) { env_.erase(name); }

std::vector<sys::EnvVar> Sandbox::envVars() const {
  std::vector<sys::EnvVar> vars;
  for (const auto& [name, value] : env_) vars.push_back({name, value});
  return vars;
}

// For example, "work/a" becomes <root>/work/a, while an absolute path is returned unchanged, even
// one outside the root.
fs::path Sandbox::path(const fs::path& p) const { return p.is_absolute() ? p : dir_.path() / p; }

fs::path Sandbox::makeDir(const fs::path& p) const {
  fs::path full = path(p);
  fs::create_directories(full);
  return full;
}

fs::path Sandbox::writeFile(const fs::path& p, std::string_view content, fs::perms perms) const {
  fs::path full = path(p);
  if (full.has_parent_path()) fs::create_directories(full.parent_path());
  {
    // The inner block closes the file before the permissions are set and the path is returned, so
    // the content is complete by the time a shim can be run.
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + full.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::permissions(full, perms);
  return full;
}

std::string Sandbox::readFile(const fs::path& p) const { return slurp(path(p)); }

fs::path Sandbox::callDir(const std::string& name) const { return shimDir() / ".calls" / name; }

void Sandbox::addShimScript(const std::string& name, std::string_view script) {
  fs::path calls = makeDir(callDir(name));
  // Each call gets its own folder (argv as NUL-terminated strings, stdin as is); "order"
  // lists the folders in the order the calls started.
  std::string text =
      "#!/bin/sh\n"
      "calls=" +
      shellQuote(calls.string()) +
      "\n"
      "call=$(mktemp -d \"$calls/call.XXXXXXXX\") || exit 127\n"
      "echo \"${call##*/}\" >> \"$calls/order\"\n"
      "for arg in \"$@\"; do printf '%s\\000' \"$arg\"; done > \"$call/argv\"\n"
      "cat > \"$call/stdin\"\n"
      "VORNA_SHIM_STDIN=\"$call/stdin\"\n";
  text += script;
  text += "\n";
  // Adding a shim again under the same name replaces its script but keeps the calls recorded so
  // far.
  writeFile(shimDir() / name, text, fs::perms::owner_all);
}

void Sandbox::addShim(const std::string& name, int exitCode, std::string_view out,
                      std::string_view err) {
  // The answers go through files, so their bytes need no quoting inside the script. They lie
  // beside the call folders but are not listed in "order", so they are not taken for calls.
  fs::path outFile = writeFile(callDir(name) / "canned.out", out);
  fs::path errFile = writeFile(callDir(name) / "canned.err", err);
  addShimScript(name, "cat " + shellQuote(outFile.string()) + "\ncat " +
                          shellQuote(errFile.string()) + " >&2\nexit " + std::to_string(exitCode));
}

std::vector<ShimCall> Sandbox::shimCalls(const std::string& name) const {
  std::vector<ShimCall> calls;
  fs::path dir = callDir(name);
  // The first call creates "order", so without it the shim was not called or does not exist.
  if (!fs::exists(dir / "order")) return calls;
  std::istringstream order(slurp(dir / "order"));
  for (std::string entry; std::getline(order, entry);) {
    ShimCall call;
    std::string argv = slurp(dir / entry / "argv");
    // NUL ends each argument, which keeps empty ones. The 9 bytes get\0a b\0\0 split at 3, 7 and 8
    // into "get", "a b" and "", and start then reaches 9 and ends the loop.
    for (size_t start = 0; start < argv.size();) {
      size_t end = argv.find('\0', start);
      if (end == std::string::npos) end = argv.size();
      call.args.push_back(argv.substr(start, end - start));
      start = end + 1;
    }
    call.stdinData = slurp(dir / entry / "stdin");
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace vorna::testing
