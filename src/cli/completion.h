#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"

// Shell completion scripts and the manual page, generated from the command tree, so that
// help, completion and manual always list the same commands and flags.
namespace vorna::cli {

// Every command of the tree, the root first, then depth-first with children by name.
void visitCommands(Command& root, const std::function<void(Command&)>& visit);

// The flags a command accepts, as help lists them: its own and persistent ones, then those
// inherited from its ancestors (nearest first, a name shadowed by a nearer flag left out).
// -h/--help is not among them; every command accepts it.
std::vector<const Flag*> acceptedFlags(Command& command);

// Scripts for `vorna completion <shell>`; each registers completion for the command `vorna`.
std::string bashCompletion(Command& root);
std::string zshCompletion(Command& root);
std::string fishCompletion(Command& root);

// The manual page, vorna(1), in roff: every command with its help, usage and flags.
// `version` goes into the page's footer.
std::string manualPage(Command& root, const std::string& version);

// The `completion` command (bash, zsh, fish) and the `version` command, added to the root.
void registerToolCommands(Command& root);

// `vorna --version` is `vorna version`: a first word "--version" becomes "version".
std::vector<std::string> versionFlagAsCommand(std::vector<std::string> args);

}  // namespace vorna::cli
