#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace vorna::cli {

// The root command: Use "vorna", no flags, no run operation.
std::unique_ptr<Command> newRootCommand();

// One family's registration step: the top-level commands (names and aliases) it creates or
// fills and, for a step that adds only some commands of a group, the names and aliases of
// those; `wholeTree` for commands that read the whole tree when they run. Steps run in the
// program's fixed order; several may fill one group ("ci"). Unused places are empty.
struct FamilyStep {
  std::array<std::string_view, 3> topLevel;
  void (*registerInto)(Command& root);
  std::array<std::string_view, 4> below{};
  bool wholeTree = false;
};
std::span<const FamilyStep> familySteps();

// Runs every family's registration step, once, in the program's fixed order: the whole tree,
// for whatever walks every command and flag.
void registerFamilies(Command& root);

// Builds only what running these command-line words (without the program name) needs: when
// their first command word names a top-level command, the steps that make it, in their
// order, and of those that add only some of its commands just the one for the next command
// word when it names one; otherwise (root help, `help`, an unknown or no command, a command
// that reads the whole tree) every step.
// Running the words over this tree gives exactly what it gives over the whole one.
void registerFamiliesFor(Command& root, const std::vector<std::string>& args);

}  // namespace vorna::cli
