/*
 * Fills a string with random bytes from getrandom, looping until the requested count is reached.
 */
#include "sys/secure_random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/error.h"
#include "sys/files.h"

namespace vorna::sys {

std::string secureRandomBytes(size_t count) {
  std::string bytes(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    // A call may deliver fewer bytes than asked, so each one continues after those already filled.
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error("getrandom: " + errnoText(errno));
    }
    filled += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace vorna::sys
