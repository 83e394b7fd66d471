#pragma once

#include <string>

#include "identity/slot.h"

// API tokens of the two search services: an environment variable, else a token file below
// the home directory. Neither reads the credentials file.
namespace vorna::cluster {

// SOURCEBOT_TOKEN when set and non-empty (as it is), else the trimmed content of
// ~/.config/vorna/sourcebot-token when it can be read and is not empty.
std::string resolveSourcebotToken(const SlotEnvironment& env);

// TYPESENSE_API_KEY, else ~/.config/vorna/typesense-token, the same way.
std::string resolveTypesenseToken(const SlotEnvironment& env);

}  // namespace vorna::cluster
