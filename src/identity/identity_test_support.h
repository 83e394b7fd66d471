#pragma once

// Test-only: a temporary HOME and a controlled environment for the identity functions.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "identity/slot.h"
#include "support/temp_dir.h"

namespace vorna::testing {

class IdentityFixtureEnv {
 public:
  IdentityFixtureEnv() {
    std::filesystem::create_directories(home_);
    vars_->emplace("HOME", home_.string());
  }
  IdentityFixtureEnv(const IdentityFixtureEnv&) = delete;
  IdentityFixtureEnv& operator=(const IdentityFixtureEnv&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }

  void set(const std::string& name, const std::string& value) { (*vars_)[name] = value; }
  void unset(const std::string& name) { vars_->erase(name); }

  // Not in any slot unless VORNA_SLOT is set: the host name and directory carry no label.
  SlotEnvironment env() const {
    auto vars = vars_;
    return SlotEnvironment{[vars](const char* name) -> std::optional<std::string> {
                             auto it = vars->find(name);
                             if (it == vars->end()) return std::nullopt;
                             return it->second;
                           },
                           [] { return std::string("workstation"); },
                           [] { return std::string("/work/main"); }};
  }

  // Writes a file below HOME (parents created) and returns its path.
  std::filesystem::path writeHomeFile(const std::string& relative, const std::string& content) {
    std::filesystem::path path = home_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  TempDir dir_{"vorna-id"};
  std::filesystem::path home_ = dir_.path() / "home";
  std::shared_ptr<std::map<std::string, std::string>> vars_ =
      std::make_shared<std::map<std::string, std::string>>();
};

}  // namespace vorna::testing
