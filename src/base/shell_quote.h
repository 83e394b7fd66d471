#pragma once

#include <string>
#include <string_view>

namespace vorna {

// One word for the POSIX shell that stands for exactly `text`: '' for an empty text, else the
// text in single quotes with every single quote written as '\''.
std::string shellQuote(std::string_view text);

}  // namespace vorna
