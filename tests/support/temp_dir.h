#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vorna::testing {

// A fresh directory under the system's temporary folder ("<prefix>-XXXXXX"), removed with
// everything in it when the object goes (the top folder's permissions are restored first, so a
// test may lock it).
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "vorna-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a file directly inside it.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vorna::testing
