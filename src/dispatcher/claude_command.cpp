/*
 * Finds requests to the agent in free text. A forge comment may hold its command anywhere, while a
 * chat line must begin with its prefix; both parsers share the same case folding and trimming.
 */
#include "dispatcher/claude_command.h"

#include <cctype>

#include "base/text.h"
#include "dispatcher/model.h"
#include "forge/command_support.h"

namespace vorna::dispatcher {
namespace {

// Only the text is folded, so the prefix must be given in lower case.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters: tolower is undefined for the negative values that bytes above 0x7F can
    // have as plain char.
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() && startsWithIgnoringCase(text, lower);
}

}  // namespace

ClaudeCommand parseClaudeCommand(std::string_view comment) {
  constexpr std::string_view kCommand = "/claude";
  for (std::size_t i = 0; i + kCommand.size() <= comment.size(); ++i) {
    if (!startsWithIgnoringCase(comment.substr(i), kCommand)) continue;
    std::string_view line = trimSpace(comment.substr(i + kCommand.size()));
    // The earlier trim removed leading blank lines, so "\n\nfix the build\nthanks" is cut to "fix
    // the build" here.
    line = trimSpace(line.substr(0, line.find('\n')));
    if (equalsIgnoringCase(line, "stop") || equalsIgnoringCase(line, "cancel")) {
      return {.intent = "", .stop = true, .found = true};
    }
    return {.intent = std::string(line), .stop = false, .found = true};
  }
  return {};
}

std::optional<std::string> parseBangClaude(std::string_view body) {
  constexpr std::string_view kPrefix = "!claude";
  std::string_view line = trimSpace(body);
  if (!startsWithIgnoringCase(line, kPrefix)) return std::nullopt;
  std::string_view intent = trimSpace(line.substr(kPrefix.size()));
  return std::string(intent.empty() ? kNoInstructions : intent);
}

}  // namespace vorna::dispatcher
