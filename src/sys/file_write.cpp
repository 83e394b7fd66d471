/*
 * Creates folders and files, reporting failures as a fileError built from errno. When writeAll
 * throws inside writeWholeFile, the UniqueFd destructor closes the file, which keeps what was
 * written so far.
 */
#include "sys/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorna::sys {

void makeDirectories(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw fileError("mkdir", path, ENOTDIR);
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    // Steps back over repeated slashes: "a//b" gives the parent "a". For "/a" only slashes remain,
    // which ends the recursion.
    const size_t parentEnd = path.find_last_not_of('/', slash);
    if (parentEnd != std::string::npos) makeDirectories(path.substr(0, parentEnd + 1), mode);
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw fileError("mkdir", path, err);
  }
}

void makeDirectory(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) throw fileError("mkdir", path, errno);
}

UniqueFd createFile(const std::string& path, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) throw fileError("open", path, errno);
  return fd;
}

void closeFile(UniqueFd& fd, std::string_view path) {
  // Released first, so that the destructor cannot close the same number again; on Linux the
  // descriptor is gone even after EINTR.
  if (::close(fd.release()) != 0 && errno != EINTR) throw fileError("close", path, errno);
}

void writeWholeFile(const std::string& path, std::string_view data, mode_t mode) {
  UniqueFd fd = createFile(path, mode);
  writeAll(fd.get(), data, path);
  closeFile(fd, path);
}

}  // namespace vorna::sys
