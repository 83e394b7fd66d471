#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// The kind of an event body read without building the document: the "event" member of a JSON
// object, empty when that member is missing or not a string (the last of repeated members
// counts). nullopt when the body is not one well-formed JSON object: the whole body is checked
// exactly as the JSON decoder checks it (syntax, escapes and surrogate pairs, UTF-8, numbers
// that overflow, a leading byte order mark, nothing after the value), so a body this accepts
// is one the decoder accepts, and the other way round.
std::optional<std::string> eventKind(std::string_view body);

}  // namespace vorna
