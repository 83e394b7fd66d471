#pragma once

#include <string>
#include <string_view>

namespace vorna::dispatcher {

// "owner/name": two non-empty segments of ASCII letters, digits, "-", "_" and ".", neither
// of them "." or "..". Only such a repository is put into a forge URL path.
bool isPlainRepo(std::string_view repo);

// The acknowledgement of new work handed to a slot.
std::string pickedUpComment(std::string_view slot, std::string_view intent);

inline constexpr std::string_view kStopComment = "Stopping work on this issue.";

}  // namespace vorna::dispatcher
