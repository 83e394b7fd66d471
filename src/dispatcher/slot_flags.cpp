/*
 * Builds the slot list from command-line values and fills in tokens and rooms by slot name.
 * parseSlotFlags must run first, since the other functions only change slots already in the list.
 * Credentials tokens belong after the explicit ones: they fill empty tokens only, whereas the flag
 * and file functions overwrite. An error part way through leaves the values before it applied.
 */
#include "dispatcher/slot_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"

namespace vorna::dispatcher {
namespace {

// "name=value" split at the first "="; nullopt when either side is empty.
std::optional<std::pair<std::string, std::string>> splitPair(std::string_view value) {
  auto eq = value.find('=');
  // "a=" and "=x" are refused, while "b=tok=2" gives "b" and "tok=2", so values may contain "=".
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) return std::nullopt;
  return std::pair{std::string(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

// Sets one field of every slot with the name; false when no slot has it.
bool setForName(std::vector<SlotConfig>& slots, const std::string& name,
                std::string SlotConfig::*field, const std::string& value) {
  // The loop does not stop at the first match, because a repeated name has several entries and all
  // of them must get the value.
  bool found = false;
  for (SlotConfig& slot : slots) {
    if (slot.name == name) {
      slot.*field = value;
      found = true;
    }
  }
  return found;
}

}  // namespace

std::vector<SlotConfig> parseSlotFlags(const std::vector<std::string>& values) {
  std::vector<SlotConfig> slots;
  for (const std::string& value : values) {
    auto pair = splitPair(value);
    if (!pair) throw Error("invalid --slot " + quote(value) + ": expected name=URL");
    slots.push_back({.name = pair->first, .url = pair->second, .token = {}, .matrixRoomId = {}});
  }
  if (slots.empty()) throw Error("at least one --slot is required");
  return slots;
}

void applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    auto pair = splitPair(value);
    // Unlike the --slot error, this one leaves the value out: without a "=" the whole of it may be
    // the token.
    if (!pair) throw Error("invalid --slot-token value: expected name=token");
    if (!setForName(slots, pair->first, &SlotConfig::token, pair->second)) {
      throw Error("--slot-token: no --slot named " + quote(pair->first));
    }
  }
}

void applySlotTokenLines(std::vector<SlotConfig>& slots, const std::string& path,
                         std::string_view content) {
  size_t number = 0;
  // The last line needs no line end: for "a=x" end becomes 3 and at 4, which ends the loop.
  for (size_t at = 0; at < content.size();) {
    size_t end = content.find('\n', at);
    if (end == std::string_view::npos) end = content.size();
    // Trimming also removes the "\r" of a CRLF file, which would otherwise become part of the
    // token.
    std::string_view line = trimSpace(content.substr(at, end - at));
    at = end + 1;
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the file.
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    // 13 is the length of "--slot-token " with its space; the second trim allows for further
    // spaces.
    if (line.starts_with("--slot-token ")) line = trimSpace(line.substr(13));
    const std::string where = fmt::format("--slot-token-file {} line {}", path, number);
    auto pair = splitPair(line);
    if (!pair) throw Error(where + ": expected name=token");
    if (!setForName(slots, pair->first, &SlotConfig::token, pair->second)) {
      throw Error(where + ": no --slot named " + quote(pair->first));
    }
  }
}

std::vector<std::string> applyCredentialsTokens(std::vector<SlotConfig>& slots,
                                                const CredentialsMap& credentials) {
  std::vector<std::string> named;
  for (SlotConfig& slot : slots) {
    if (!slot.token.empty()) continue;
    const auto entry = credentials.find(slot.name);
    if (entry == credentials.end() || entry->second.forgejoToken.empty()) continue;
    slot.token = entry->second.forgejoToken;
    // Entries that share a name each get the token, but the name is returned once.
    if (std::find(named.begin(), named.end(), slot.name) == named.end()) named.push_back(slot.name);
  }
  return named;
}

void applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    auto pair = splitPair(value);
    if (!pair) throw Error("invalid --slot-matrix-room " + quote(value) + ": expected name=roomID");
    if (!setForName(slots, pair->first, &SlotConfig::matrixRoomId, pair->second)) {
      throw Error("--slot-matrix-room " + quote(value) + ": no --slot named " + quote(pair->first));
    }
  }
}

}  // namespace vorna::dispatcher
