// The owner/name of a git remote URL (from a checkout's configuration).
#include "forge/remote_url.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  try {
    const std::string repo = vorna::forge::parseRemoteURL(url);
    if (repo.empty()) std::abort();
  } catch (const vorna::Error&) {
  }
  return 0;
}
