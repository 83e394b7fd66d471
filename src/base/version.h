#pragma once

#include <string>

namespace vorna {

// What the build says of itself, fixed when the executable was built: `git describe` of the
// checkout ("<tag>-<n>-g<commit>" or the abbreviated commit, "-dirty" for uncommitted
// changes, "unknown" outside a checkout) and the CMake build type.
const char* buildDescription();
const char* buildType();
// The OpenSSL linked into the executable ("OpenSSL 3.0.15 3 Sep 2024").
std::string opensslVersion();

// "vorna <description> (<build type>, <OpenSSL version>)".
std::string versionLine();

}  // namespace vorna
