#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "sys/process.h"

namespace vorna::testing {

// One recorded call of a shim.
struct ShimCall {
  std::vector<std::string> args;  // without the program name
  std::string stdinData;
};

// A throw-away world for running the program: a fresh temporary folder (removed afterwards)
// holding HOME, a working directory, TMPDIR and a shim folder that comes first on PATH. The
// environment starts empty except PATH=<shims>:/usr/local/bin:/usr/bin:/bin, HOME, TMPDIR and
// LANG=C.UTF-8. Relative paths given to the file helpers are taken from the sandbox root.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path workDir() const { return dir_.path() / "work"; }
  std::filesystem::path tmpDir() const { return dir_.path() / "tmp"; }
  std::filesystem::path shimDir() const { return dir_.path() / "shims"; }

  const std::map<std::string, std::string>& env() const { return env_; }
  void setEnv(const std::string& name, std::string value);
  void unsetEnv(const std::string& name);
  std::vector<sys::EnvVar> envVars() const;

  std::filesystem::path path(const std::filesystem::path& p) const;  // root-relative
  std::filesystem::path makeDir(const std::filesystem::path& p) const;
  // Creates parent folders; returns the absolute path.
  std::filesystem::path writeFile(
      const std::filesystem::path& p, std::string_view content,
      std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write) const;
  std::string readFile(const std::filesystem::path& p) const;

  // A program `name` in the shim folder that records each call (arguments and standard input),
  // writes `out` and `err` and exits with `exitCode`.
  void addShim(const std::string& name, int exitCode = 0, std::string_view out = {},
               std::string_view err = {});
  // The same recording, followed by a shell script of the caller's (it sees the arguments
  // as "$@"; standard input has been consumed and is in the file "$VORNA_SHIM_STDIN").
  void addShimScript(const std::string& name, std::string_view script);
  // The calls of one shim, in the order they started.
  std::vector<ShimCall> shimCalls(const std::string& name) const;

 private:
  std::filesystem::path callDir(const std::string& name) const;
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

}  // namespace vorna::testing
