#include "identity/dispatch_secret.h"

#include <fcntl.h>

#include <cerrno>

#include "base/error.h"
#include "sys/files.h"

namespace vorna {

std::string loadDispatchSecret(const std::string& flagPath, const SlotEnvironment& env) {
  const std::string path = flagPath.empty() ? envValue(env, kDispatchSecretFileVariable) : flagPath;
  if (path.empty()) return {};
  const sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string secret;
  try {
    if (!fd) throw sys::fileError("open", path, errno);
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
