#pragma once

#include <span>

#include "base/embedded_file.h"

namespace vorna::dispatcher {

// The status page (src/dispatcher/status_page.html), carried inside the executable: one file,
// "status_page.html".
std::span<const EmbeddedFile> statusPageFiles();

}  // namespace vorna::dispatcher
