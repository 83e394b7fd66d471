#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorna::dispatcher {

// What a forge comment asks for.
struct ClaudeCommand {
  std::string intent;  // the first line after "/claude", letter case kept; may be empty
  bool stop = false;   // the line was "stop" or "cancel" (any letter case)
  bool found = false;  // the comment holds "/claude" at all

  bool operator==(const ClaudeCommand&) const = default;
};

// The first "/claude" anywhere in the comment (any letter case, even inside a word) and the
// first non-blank line after it.
ClaudeCommand parseClaudeCommand(std::string_view comment);

// A chat line that starts with "!claude" (any letter case, after leading white space): its
// intent, "(no specific instructions)" when nothing follows. nullopt for any other line.
std::optional<std::string> parseBangClaude(std::string_view body);

}  // namespace vorna::dispatcher
