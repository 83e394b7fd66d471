#pragma once

#include <cstdint>
#include <string>

#include "cli/command.h"

namespace vorna {

// The relay flags shared by `agent wakeup`, `agent register` and `agent deregister`.
struct RelayFlagValues {
  std::string relay{};  // relay base URL
  std::string repo{};
  int64_t issue = 0;
  std::string branch{};
  bool all = false;
  std::string url{};
};

// Declares --relay, --repo, --issue, --branch, --all and --url on `flags`.
void addRelayFlags(cli::FlagSet& flags);

RelayFlagValues readRelayFlags(const cli::Context& ctx);

}  // namespace vorna
