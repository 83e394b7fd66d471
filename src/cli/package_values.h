#pragma once

// The shared values now live in base/package_values.h; this name stays for the dispatcher's
// routing until that folder includes the base header directly.
#include "base/package_values.h"

namespace vorna::cli {
using vorna::packageValues;
}  // namespace vorna::cli
