#pragma once

#include <string>
#include <vector>

#include "dispatcher/model.h"

namespace vorna::dispatcher {

// --slot name=URL values, in the given order (a repeated name stays in the list; the
// dispatcher keeps its last configuration). Throws vorna::Error for a malformed value or
// when there is none.
std::vector<SlotConfig> parseSlotFlags(const std::vector<std::string>& values);

// --slot-token name=token values; the last one for a name wins. Errors never repeat the
// token.
void applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// --slot-matrix-room name=roomId values; the last one for a name wins.
void applySlotMatrixRooms(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

}  // namespace vorna::dispatcher
