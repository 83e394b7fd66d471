#pragma once

#include <new>
#include <string_view>
#include <utility>

namespace vorna::sys {

// Writes "Error: out of memory in <where>" to standard error without allocating and ends the
// process with status 1 (at once: other threads may still hold what the exit would destroy).
[[noreturn]] void exitOutOfMemory(std::string_view where) noexcept;

// Runs a background thread's body. Running out of memory there has no caller to report to and
// would end in std::terminate; it ends the process with a clear error and status 1 instead.
template <class Body>
void guardThread(std::string_view where, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    exitOutOfMemory(where);
  }
}

}  // namespace vorna::sys
