#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/slot.h"

namespace vorna {

// One slot's identities on the forge and in Matrix. Written in this field order, each member
// left out when empty.
struct SlotCredentials {
  std::string forgejoToken{};     // "forgejo_token"
  std::string forgejoUsername{};  // "forgejo_username"
  std::string matrixToken{};      // "matrix_token"
  std::string matrixMxid{};       // "matrix_mxid"

  bool operator==(const SlotCredentials&) const = default;
};

// Slot key -> entry; std::map keeps the keys in byte order, the order they are written in.
using CredentialsMap = std::map<std::string, SlotCredentials>;

// The entry holding the dispatcher's own Matrix identity.
inline constexpr const char* kDispatcherCredentialsKey = "vorna-dispatcher";

// All functions below read the environment (VORNA_CREDENTIALS_PATH, HOME, ...) through `env`
// so tests can point them at a sandbox; the default is the process environment.

// VORNA_CREDENTIALS_PATH when set and non-empty, else $HOME/.config/vorna/credentials.json
// (relative ".config/vorna/credentials.json" when HOME is unset or empty).
std::string credentialsPath(const SlotEnvironment& env = systemSlotEnvironment());

// The whole file; an absent file is an empty map, a file holding null too. Throws
// vorna::Error: the open error unchanged, or "parsing <path>: <decoder message>".
CredentialsMap loadAllCredentials(const SlotEnvironment& env = systemSlotEnvironment());

// Read-merge-write of the whole file: each non-empty field of `update` replaces the stored
// field of the slot's entry, an empty one keeps it; other entries stay as they are. The file is
// replaced atomically and is 0600 afterwards, whatever mode it had (missing directories are
// created 0700); saves are serialised within the process and, through a lock file beside the
// credentials file, across processes. Returns the permission bits the file had when they
// allowed more than 0600 (the caller says so, tightenedNote), else nullopt. Throws
// vorna::Error; the file is then unchanged. Token values never appear in error texts.
std::optional<unsigned> saveSlotCredentials(std::string_view slotKey, const SlotCredentials& update,
                                            const SlotEnvironment& env = systemSlotEnvironment());

// "note: <path> was open to group or others (mode 0644); it is now 0600\n".
std::string tightenedNote(const std::string& path, unsigned previousMode);

// The first of the variables whose value, trimmed of surrounding white space, is non-empty;
// empty text when none is.
std::string firstEnv(const std::vector<std::string>& names,
                     const SlotEnvironment& env = systemSlotEnvironment());

}  // namespace vorna
