#pragma once

#include <string>
#include <string_view>

#include "identity/slot.h"

namespace vorna {

// Token resolvers. Every call reads the environment, the credentials file and the tea
// configuration anew (nothing is cached); environment values are used unchanged. Each throws
// vorna::Error with its own message when no source gives a token.

// FORGEJO_TOKEN; the current slot's forgejo_token; the tea login for `host`.
std::string resolveForgejoToken(std::string_view host,
                                const SlotEnvironment& env = systemSlotEnvironment());

// FORGEJO_TOKEN; the tea login for `host`. Never reads the credentials file.
std::string resolveToken(std::string_view host,
                         const SlotEnvironment& env = systemSlotEnvironment());

// MATRIX_TOKEN; the current slot's matrix_token; MATRIX_BOT_TOKEN.
std::string resolveMatrixToken(const SlotEnvironment& env = systemSlotEnvironment());

// A token kept in a file of its own (so that it is on no command line): the file's content
// without surrounding white space. A file that cannot be read, or holds only white space,
// throws vorna::Error naming the file (never its content).
std::string readTokenFile(const std::string& path);

}  // namespace vorna
