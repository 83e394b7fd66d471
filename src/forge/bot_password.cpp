/*
 * Builds passwords by rejection sampling: a 64-byte pool is refilled from the injected source
 * until enough of its bytes have been mapped onto the alphabet.
 */
#include "forge/bot_password.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/error.h"

namespace vorna::forge {

void systemRandomBytes(std::span<unsigned char> buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    // getrandom may deliver fewer bytes than asked, so each pass continues after the part already
    // filled; a call interrupted by a signal is repeated.
    const ssize_t n = getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("reading random bytes: ") + std::strerror(errno));
    }
    filled += static_cast<size_t>(n);
  }
}

std::string generateBotPassword(const RandomBytes& randomBytes) {
  // 248 = 4 * 62: a byte below it maps onto the alphabet with every character equally often.
  constexpr unsigned kLimit = 256 - 256 % kBotPasswordAlphabet.size();
  std::string password;
  password.reserve(kBotPasswordLength);
  std::array<unsigned char, 64> pool{};
  while (password.size() < kBotPasswordLength) {
    // There is no limit on refills: a source that gives nothing below 248 keeps the loop drawing.
    randomBytes(pool);
    for (unsigned char byte : pool) {
      if (byte >= kLimit) continue;
      password += kBotPasswordAlphabet[byte % kBotPasswordAlphabet.size()];
      if (password.size() == kBotPasswordLength) break;
    }
  }
  pool.fill(0);
  return password;
}

}  // namespace vorna::forge
