#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {

// The pondra stand-in (`vorna-standins pondra`, a FUSE filesystem over an SQLite file) mounted
// at <sandbox>/pondra with its database at <sandbox>/pondra.db. The destructor stops it and
// makes sure nothing stays mounted, so it must go before the sandbox does.
class PondraStandin {
 public:
  explicit PondraStandin(const Sandbox& sandbox);
  ~PondraStandin();
  PondraStandin(const PondraStandin&) = delete;
  PondraStandin& operator=(const PondraStandin&) = delete;

  // False when FUSE is not usable on this machine; why() then says what happened.
  bool mounted() const { return mounted_; }
  std::string why() const;

  const std::filesystem::path& mount() const { return mount_; }

  // Runs SQL on the database directly (to prepare a table, say); throws std::runtime_error.
  void exec(const std::string& sql) const;
  // Every row of a table, column name -> text; empty when the table does not exist.
  std::vector<std::map<std::string, std::string>> rows(const std::string& table) const;

 private:
  std::filesystem::path mount_;
  std::filesystem::path database_;
  std::optional<ServiceProcess> process_;
  bool mounted_ = false;
};

}  // namespace vorna::testing
