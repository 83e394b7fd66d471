#pragma once

#include <string_view>

namespace vorna::dispatcher {

// status_page.html, carried inside the executable (generated at build time).
extern const std::string_view kStatusPageHtml;

}  // namespace vorna::dispatcher
