#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vorna::sys {

// The system's text for an errno value, starting in lower case: "permission denied".
std::string errnoText(int err);

// "<op> <path>: <reason>", e.g. "open /x/state.json: permission denied".
Error fileError(std::string_view op, std::string_view path, int err);

// An owned file descriptor, closed on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_;
};

// Reads to the end of `fd`; a failure throws fileError("read", path, ...).
std::string readAll(int fd, std::string_view path);

// The whole content of the file at `path`; vorna::Error "open <path>: …" or a read error.
std::string readFile(const std::string& path);

// Writes all of `data`; a failure throws fileError("write", path, ...).
void writeAll(int fd, std::string_view data, std::string_view path);

// Flushes `dir` itself to disk, which makes a rename or a new entry in it durable.
void syncDirectory(const std::string& dir);

// All of the stream; "reading stdin: <cause>" when it fails.
std::string readAllStdin(std::istream& in);

}  // namespace vorna::sys
