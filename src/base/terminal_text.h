#pragma once

#include <string>
#include <string_view>

namespace vorna {

// Text from the network made safe to print on a terminal: C0 controls other than the tab, DEL
// and bytes that are not valid UTF-8 as \xNN, C1 controls (U+0080 to U+009F) and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069) as \uNNNN. Everything
// else, backslashes included, is kept, so ordinary text prints unchanged. Hex digits are lower
// case.
std::string terminalSafe(std::string_view text);

// The same, keeping line feeds too: for bodies printed as several lines.
std::string terminalSafeLines(std::string_view text);

}  // namespace vorna
