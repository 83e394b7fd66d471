#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/slot.h"

namespace vorna {

// The part of the tea client's configuration that is read: its logins.
struct TeaLogin {
  std::string url;
  std::string token;
};

struct TeaConfig {
  std::vector<TeaLogin> logins;
};

// How deep the lists and maps of a configuration may nest (the logins need three levels).
inline constexpr int kMaxTeaConfigDepth = 64;

// nullopt when the text is not YAML or `logins` is not a list of records of texts. Throws
// vorna::Error "nested deeper than 64 levels" for a text nesting deeper than
// kMaxTeaConfigDepth, before any of it is built.
std::optional<TeaConfig> parseTeaConfig(std::string_view yaml);

// The token of the first login whose URL's host name (port dropped, compared byte for byte)
// is `host`, looked for in $HOME/.config/tea/config.yml, then in
// $HOME/Library/Application Support/tea/config.yml. A missing or malformed file is skipped.
// Empty text when nothing matches (or the first match has an empty token). Throws
// vorna::Error "tea config <path>: nested deeper than 64 levels" for a file nesting too deep.
std::string tokenFromTeaConfig(std::string_view host,
                               const SlotEnvironment& env = systemSlotEnvironment());

// The host name of a login URL without port or IPv6 brackets; nullopt when the URL does
// not parse. A URL without a scheme has an empty host.
std::optional<std::string> teaLoginHost(std::string_view url);

}  // namespace vorna
