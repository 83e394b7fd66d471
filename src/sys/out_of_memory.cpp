/*
 * Sends the message in separate pieces, so nothing has to be joined in memory that has run out.
 */
#include "sys/out_of_memory.h"

#include <unistd.h>

#include <cstdlib>

namespace vorna::sys {

namespace {

void writeAll(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Gives up on a failed write so that the exit still happens.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void exitOutOfMemory(std::string_view where) noexcept {
  writeAll("Error: out of memory in ");
  writeAll(where);
  writeAll("\n");
  std::_Exit(1);
}

}  // namespace vorna::sys
