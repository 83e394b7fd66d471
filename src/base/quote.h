#pragma once

#include <string>
#include <string_view>

namespace vorna {

// The double-quoted form of a text used in messages (%q): \" and \\ escaped; \a \b \f \n \r
// \t \v by name; other control bytes, DEL and bytes that are not valid UTF-8 as \xNN;
// non-printable code points as \uNNNN (or \UNNNNNNNN above U+FFFF); printable characters,
// including non-ASCII ones, as they are. Hex digits are lower case.
std::string quote(std::string_view text);

// The same, appended to out.
void appendQuoted(std::string& out, std::string_view text);

}  // namespace vorna
