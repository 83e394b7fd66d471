#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/deps.h"

// `vorna artifact save`: one row of the `artifacts` table, written through the pondra FUSE
// mount, which shows database tables as folders, rows as sub-folders and columns as files.
// The program speaks no SQL over the network and reads nothing back from the mount.
namespace vorna::cluster {

// The statement that creates the table on first use (idempotent, so concurrent first saves
// do no harm).
extern const std::string_view kArtifactsTableStatement;

struct ArtifactSaveOptions {
  std::string title{};
  std::string type = "note";
  std::string tags{};
  std::string slot{};     // empty: $VORNA_SLOT, then $SLOT_NAME, then "unknown"
  std::string session{};  // empty: $CLAUDE_SESSION_ID
  std::string pondraMount = "/pondra";
};

// "<milliseconds since the epoch>-<six lower-case hex digits>"; random24 is taken modulo 2^24.
std::string artifactId(std::chrono::system_clock::time_point now, uint32_t random24);

// Creates the table through the mount's .create folder unless the mount already shows it.
void ensureArtifactsTable(const std::string& mount);

void runArtifactSave(const ArtifactSaveOptions& options, cli::Deps& deps);

}  // namespace vorna::cluster

namespace vorna {
// `artifact save`, into the `artifact` group.
void registerArtifactCommands(cli::Command& artifact);
}  // namespace vorna
