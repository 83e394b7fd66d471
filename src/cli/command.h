#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/deps.h"
#include "cli/flag.h"

// The command frame: a tree of commands with typed flags, argument rules, generated help and
// the program's single exit convention.
//
// A command is an options struct with its defaults and a public run function in the family's
// header, and a registration step that declares the flags (their defaults read from the
// struct) and only copies them into the options (src/forge/ci_status.cpp is the model):
//
//   struct CiStatusOptions {
//     std::string runIndex;
//     std::chrono::nanoseconds interval = std::chrono::seconds(15);
//   };
//   void runCiStatus(const CiStatusOptions& options, cli::Deps& deps);
//
//   void registerCiStatusCommands(cli::Command& root) {
//     auto status = std::make_unique<cli::Command>("status <run-index>", "Wait for a CI run");
//     status->args = cli::ArgRule::exact(1);
//     const CiStatusOptions defaults;
//     status->flags().addDuration("interval", defaults.interval, "polling interval");
//     status->run = [](cli::Context& ctx) {
//       runCiStatus({.runIndex = ctx.args[0], .interval = ctx.getDuration("interval")},
//                   ctx.deps);
//     };
//     cli::addUnder(root, "ci", std::move(status));
//   }
//
// A run operation reports failure by throwing vorna::Error; execute() prints it and returns
// status 1. A command without a run operation is a group: invoking it prints its help.
//
// Command lines are read the way the usual Go command-line tools read them: flags may stand
// before, between or after positional arguments; "--f v", "--f=v", "-f v", "-fv", "-f=v";
// boolean flags take no word ("--all", "--all=false", "-abc" for several); "--" ends the
// flags. Persistent flags of a command are accepted by every command below it.
namespace vorna::cli {

enum class ArgKind { Any, Exact, Range, None };

// How many positional arguments a command accepts. Any (the default) accepts everything; on
// the root it means an unknown first word is an unknown command.
struct ArgRule {
  ArgKind kind = ArgKind::Any;
  int min = 0;
  int max = 0;

  static ArgRule any() { return {}; }
  static ArgRule exact(int n) { return {ArgKind::Exact, n, n}; }
  static ArgRule range(int min, int max) { return {ArgKind::Range, min, max}; }
  static ArgRule none() { return {ArgKind::None, 0, 0}; }
};

class Command;

// What a run operation sees: the command, its positional arguments, the streams, and the
// parsed flags by name — its own flags and the persistent flags of its ancestors. Asking for
// a flag that is not declared, or with the getter of another type, is a programming error
// (vorna::Error).
struct Context {
  Command& command;
  const std::vector<std::string>& args;
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  Deps& deps;

  const std::string& getString(std::string_view flag) const;
  int getInt(std::string_view flag) const;
  int64_t getInt64(std::string_view flag) const;
  bool getBool(std::string_view flag) const;
  std::chrono::nanoseconds getDuration(std::string_view flag) const;
  const std::vector<std::string>& getStringArray(std::string_view flag) const;
  // Given explicitly on the command line, as opposed to holding its default.
  bool changed(std::string_view flag) const;
};

class Command {
 public:
  // `use`: the name, then what help shows of the positional arguments ("view [repo] <issue>").
  Command(std::string use, std::string shortHelp);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string longHelp;              // help body of --help; the short help when empty
  std::vector<std::string> aliases;  // other names the command is found under
  bool silenceUsage = false;         // a failure prints no usage text
  ArgRule args;
  std::vector<std::string> requiredFlags;  // checked before run; names of declared flags
  std::function<void(Context&)> run;       // empty: a group

  FlagSet& flags() { return flags_; }
  FlagSet& persistentFlags() { return persistentFlags_; }

  // Attaches a child; returns it.
  Command& add(std::unique_ptr<Command> child);
  // The child with this name or alias, or nullptr.
  Command* child(std::string_view nameOrAlias) const;
  // Children in the order they were added (help lists them by name).
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }

  const std::string& use() const { return use_; }
  const std::string& shortHelp() const { return shortHelp_; }
  const std::string& name() const { return name_; }
  // "vorna ci workflow run": the names from the root down.
  std::string path() const;

  // A flag this command accepts: its own, then its persistent ones, then the persistent
  // flags of its ancestors, nearest first. nullptr when there is none.
  Flag* lookupFlag(std::string_view name);
  Flag* lookupShorthand(char shorthand);

  // --help output: the long (or short) help, then the usage text.
  std::string helpText();
  // "Usage:" and what follows: use line, aliases, subcommands, flags, inherited flags.
  std::string usageText();

 private:
  std::string use_;
  std::string shortHelp_;
  std::string name_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

// A flag as help shows it: the name of its value ("string", "int", or a name in back quotes
// in its help text; empty for a boolean) and its help text with the default appended.
struct FlagHelp {
  std::string_view valueName;
  std::string usage;
};
FlagHelp flagHelp(const Flag& flag);

// Adds the root's `help [command]` command unless it has one (execute does so on first use).
void ensureHelpCommand(Command& root);

// Adds `command` to the child of `parent` named `group` when there is one, else to `parent`
// itself. For families that add to a group another family may have created ("ci").
Command& addUnder(Command& parent, std::string_view group, std::unique_ptr<Command> command);

// Runs the tree over the command-line words (without the program name) and applies the exit
// convention: help goes to `out` with status 0; a failure prints "Error: <message>" and the
// usage text (or, for an unknown command of the root, a "Run '... --help' for usage." hint)
// to `err`, then the bare message once more, and returns 1. Otherwise returns 0.
// Adds the root's `help [command]` command on first use.
// The message of a run that ran out of memory (exit status 1).
inline constexpr const char* kOutOfMemory = "out of memory";

int execute(Command& root, const std::vector<std::string>& args, Deps& deps);
// The same over the real environment, HTTP clients, processes and clock.
int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, std::istream& in);

}  // namespace vorna::cli
