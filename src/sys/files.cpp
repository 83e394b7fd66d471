/*
 * Wraps POSIX descriptor calls so that a failure becomes an Error naming the operation, the path
 * and the system's reason. The loops in readAll and writeAll hide short transfers and interrupted
 * calls from their callers.
 */
#include "sys/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <iterator>

#include "base/text.h"

namespace vorna::sys {

std::string errnoText(int err) {
  // Returns null for a number it does not know, hence the fallback text.
  const char* text = strerrordesc_np(err);
  std::string out = text != nullptr ? text : "unknown error " + std::to_string(err);
  if (!out.empty()) out[0] = asciiLower(out[0]);
  return out;
}

Error fileError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string readAll(int fd, std::string_view path) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      throw fileError("read", path, errno);
    }
    data.append(buffer, static_cast<size_t>(n));
  }
}

std::string readFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw fileError("open", path, errno);
  return readAll(fd.get(), path);
}

void writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fileError("write", path, errno);
    }
    // write() may accept only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void syncDirectory(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) throw fileError("open", dir, errno);
  if (::fsync(fd.get()) != 0) throw fileError("sync", dir, errno);
}

std::string readAllStdin(std::istream& in) {
  // Streams need not set errno on failure; clearing it keeps an older, unrelated error from being
  // reported as the cause.
  errno = 0;
  std::string data(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    throw Error(std::string("reading stdin: ") + (errno != 0 ? errnoText(errno) : "read error"));
  }
  return data;
}

}  // namespace vorna::sys
