#pragma once

#include <cstddef>
#include <string>

namespace vorna::sys {

// `count` bytes from the operating system's cryptographically secure source (getrandom),
// for secret values and passwords. Throws vorna::Error ("getrandom: <reason>") when the
// source fails.
std::string secureRandomBytes(size_t count);

}  // namespace vorna::sys
