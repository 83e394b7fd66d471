#include "identity/dispatch_secret.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/error.h"
#include "sys/files.h"

namespace vorna {
namespace {

// Whoever can read the secret can sign dispatches: like ssh with a private key, a file that
// group or others may use is refused.
void refuseLooseFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  throw Error(fmt::format(
      "dispatch secret file {} is open to group or others (mode {:04o}); only its owner may "
      "read it: chmod 600 {}",
      path, st.st_mode & 07777, path));
}

}  // namespace

std::string loadDispatchSecret(const std::string& flagPath, const SlotEnvironment& env) {
  const std::string path = flagPath.empty() ? envValue(env, kDispatchSecretFileVariable) : flagPath;
  if (path.empty()) return {};
  const sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw wrap("reading dispatch secret file " + path, sys::fileError("open", path, errno));
  refuseLooseFile(fd.get(), path);
  std::string secret;
  try {
    secret = sys::readAll(fd.get(), path);
  } catch (const Error& e) {
    throw wrap("reading dispatch secret file " + path, e);
  }
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  if (secret.empty()) throw Error("dispatch secret file " + path + " is empty");
  return secret;
}

}  // namespace vorna
