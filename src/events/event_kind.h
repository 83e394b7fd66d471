#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// What the receiver of an event body needs to know of it before anything else, read without
// building the document.
struct EventKind {
  std::string kind;          // the "event" member when it is a string (the last of repeated ones)
  bool named = false;        // that member is there, and a string
  bool distinctKeys = true;  // no member name of the outer object appears twice
};

// nullopt when the body is not one well-formed JSON object: the whole body is checked exactly
// as the JSON decoder checks it (syntax, escapes and surrogate pairs, UTF-8, numbers that
// overflow, a leading byte order mark, nothing after the value but what the decoder ignores),
// so a body this accepts is one the decoder accepts, and the other way round.
std::optional<EventKind> eventKind(std::string_view body);

}  // namespace vorna
