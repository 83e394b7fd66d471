#pragma once

#include "cli/command.h"

namespace vorna {

// Registration steps of the forge families: `comment`, the `issue` group and the `pr` group.
void registerCommentCommands(cli::Command& root);
void registerIssueCommands(cli::Command& root);
void registerPrCommands(cli::Command& root);

}  // namespace vorna
