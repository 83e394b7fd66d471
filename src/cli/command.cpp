/*
 * Implements typed flag access for running commands and the links of the command tree. Each value
 * getter goes through typedValue, which resolves the flag from the running command upwards and
 * throws before std::get could meet a wrong alternative. Lookup climbs the parent_ pointers that
 * add() sets, so a command sees its ancestors' persistent flags only once it is attached. Parents
 * own their children through children_; parent_ is a plain back pointer.
 */
#include "cli/command.h"

#include <utility>

#include "base/error.h"

namespace vorna::cli {
namespace {

const Flag::Value& typedValue(Command& command, std::string_view name, FlagType type,
                              std::string_view typeName) {
  const Flag* flag = command.lookupFlag(name);
  if (flag == nullptr) throw Error("flag accessed but not defined: " + std::string(name));
  if (flag->type() != type) {
    throw Error("trying to get " + std::string(typeName) + " value of flag of type " +
                std::string(flag->typeName()));
  }
  return flag->value();
}

}  // namespace

const std::string& Context::getString(std::string_view flag) const {
  return std::get<std::string>(typedValue(command, flag, FlagType::String, "string"));
}

// Int flags keep their value as int64_t, like Int64 flags, so only the type tag tells the two
// apart; the cast narrows to int.
int Context::getInt(std::string_view flag) const {
  return static_cast<int>(std::get<int64_t>(typedValue(command, flag, FlagType::Int, "int")));
}

int64_t Context::getInt64(std::string_view flag) const {
  return std::get<int64_t>(typedValue(command, flag, FlagType::Int64, "int64"));
}

bool Context::getBool(std::string_view flag) const {
  return std::get<bool>(typedValue(command, flag, FlagType::Bool, "bool"));
}

std::chrono::nanoseconds Context::getDuration(std::string_view flag) const {
  return std::get<std::chrono::nanoseconds>(
      typedValue(command, flag, FlagType::Duration, "duration"));
}

const std::vector<std::string>& Context::getStringArray(std::string_view flag) const {
  return std::get<std::vector<std::string>>(
      typedValue(command, flag, FlagType::StringArray, "stringArray"));
}

bool Context::changed(std::string_view flag) const {
  const Flag* f = command.lookupFlag(flag);
  if (f == nullptr) throw Error("flag accessed but not defined: " + std::string(flag));
  return f->changed();
}

// The name is the part of use_ before the first space: "view <number>" gives "view", and a text
// without spaces is taken whole. It reads use_, so use_ must stay declared before name_.
Command::Command(std::string use, std::string shortHelp)
    : use_(std::move(use)),
      shortHelp_(std::move(shortHelp)),
      name_(use_.substr(0, use_.find(' '))) {}

Command& Command::add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  // The vector may reallocate, but it moves only the owning pointers, so references returned by
  // earlier calls and the parent_ links stay valid.
  children_.push_back(std::move(child));
  return *children_.back();
}

Command* Command::child(std::string_view nameOrAlias) const {
  for (const auto& c : children_) {
    if (c->name_ == nameOrAlias) return c.get();
    for (const std::string& alias : c->aliases) {
      if (alias == nameOrAlias) return c.get();
    }
  }
  return nullptr;
}

std::string Command::path() const {
  if (parent_ == nullptr) return name_;
  return parent_->path() + " " + name_;
}

Flag* Command::lookupFlag(std::string_view name) {
  if (Flag* f = flags_.find(name)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.find(name)) return f;
  }
  return nullptr;
}

Flag* Command::lookupShorthand(char shorthand) {
  if (Flag* f = flags_.findShorthand(shorthand)) return f;
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistentFlags_.findShorthand(shorthand)) return f;
  }
  return nullptr;
}

Command& addUnder(Command& parent, std::string_view group, std::unique_ptr<Command> command) {
  Command* target = parent.child(group);
  return (target != nullptr ? *target : parent).add(std::move(command));
}

}  // namespace vorna::cli
