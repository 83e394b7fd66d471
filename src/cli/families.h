#pragma once

#include <memory>

#include "cli/command.h"

namespace vorna::cli {

// The root command: Use "vorna", no flags, no run operation.
std::unique_ptr<Command> newRootCommand();

// Runs every family's registration step, once, in the program's fixed order.
void registerFamilies(Command& root);

}  // namespace vorna::cli
