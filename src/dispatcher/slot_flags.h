#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dispatcher/model.h"
#include "identity/credentials.h"

namespace vorna::dispatcher {

// --slot name=URL values, in the given order (a repeated name stays in the list; the
// dispatcher keeps its last configuration). Throws vorna::Error for a malformed value or
// when there is none.
std::vector<SlotConfig> parseSlotFlags(const std::vector<std::string>& values);

// --slot-token name=token values; the last one for a name wins. Errors never repeat the
// token.
void applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// The lines of a --slot-token-file: "name=token", or "--slot-token name=token" as
// `forgejo provision --format shell` writes them; blank lines and lines starting with "#" are
// skipped. `path` only names the file in errors, which never repeat a token.
void applySlotTokenLines(std::vector<SlotConfig>& slots, const std::string& path,
                         std::string_view content);

// The forgejo_token of each slot's credentials entry, for the slots that have no token yet;
// returns the names of the slots that got one.
std::vector<std::string> applyCredentialsTokens(std::vector<SlotConfig>& slots,
                                                const CredentialsMap& credentials);

// --slot-matrix-room name=roomId values; the last one for a name wins.
void applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

}  // namespace vorna::dispatcher
