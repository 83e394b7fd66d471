// Help and usage texts, in the layout users know from Go command-line tools.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/command.h"

namespace vorna::cli {
namespace {

// Lower bound of the name column in the command list. With names of up to 11 characters each
// summary starts after two blanks, 11 columns and one more blank; a longer name moves the column
// for the whole list.
constexpr size_t kMinNamePadding = 11;

// `name` and `valueName` are views, so the flag a line describes must outlive it. `usage` is an
// owned string because flagHelp edits it.
struct FlagLine {
  std::string_view name;
  char shorthand;
  std::string_view valueName;
  std::string usage;
};

void trimTrailingSpace(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
}

FlagLine describe(const Flag& flag) {
  FlagHelp help = flagHelp(flag);
  return {flag.name(), flag.shorthand(), help.valueName, std::move(help.usage)};
}

// One line a flag, sorted by name; help texts start in one column, three blanks after the
// longest flag.
std::string flagUsages(std::vector<FlagLine> lines) {
  std::sort(lines.begin(), lines.end(),
            [](const FlagLine& a, const FlagLine& b) { return a.name < b.name; });
  std::vector<std::string> heads;
  size_t width = 0;
  for (const FlagLine& l : lines) {
    // Both forms put the name after eight characters ("  -h, --" or six blanks and "--"), so long
    // names line up with or without a shorthand.
    std::string head = l.shorthand != 0 ? std::string("  -") + l.shorthand + ", --" : "      --";
    head += l.name;
    if (!l.valueName.empty()) head.append(" ").append(l.valueName);
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += heads[i];
    // If "      --files int" (17 characters) is the longest head, "  -h, --help" (12) gets 17 - 12
    // + 3 = 8 blanks, and both texts start at column 20.
    out.append(width - heads[i].size() + 3, ' ');
    for (char c : lines[i].usage) {
      out += c;
      // Continuation lines of a multi-line text are indented to the column the first line started
      // in.
      if (c == '\n') out.append(width + 3, ' ');
    }
    out += '\n';
  }
  trimTrailingSpace(out);
  return out;
}

}  // namespace

FlagHelp flagHelp(const Flag& flag) {
  FlagHelp help{{}, flag.usage()};
  // A name in back quotes inside the help text names the value; the quotes are dropped.
  const size_t open = help.usage.find('`');
  const size_t close = open == std::string::npos ? open : help.usage.find('`', open + 1);
  if (close != std::string::npos) {
    // The closing quote goes first: erasing the opening one would shift its index by one.
    help.usage.erase(close, 1);
    help.usage.erase(open, 1);
    // The view is taken from the flag's own text, which still has its quotes, so both indexes hold
    // and the view survives moving or changing help.usage. For "read from `file`", open is 10 and
    // close 15, which gives the 4 characters from 11.
    help.valueName = std::string_view(flag.usage()).substr(open + 1, close - open - 1);
  } else if (flag.type() == FlagType::Int64) {
    help.valueName = "int";
  } else if (flag.type() != FlagType::Bool) {
    help.valueName = flag.typeName();
  }
  const std::string def = flag.defaultText();
  // A help text that tells its own default ("(default: auto-detected ...)") gets no second one.
  if (!def.empty() && help.usage.find("(default") == std::string::npos) {
    help.usage += " (default " + def + ")";
  }
  return help;
}

std::string Command::helpText() {
  std::string out = longHelp.empty() ? shortHelp_ : longHelp;
  trimTrailingSpace(out);
  if (!out.empty()) out += "\n\n";
  // A group without children has no usage worth showing.
  if (run || !children_.empty()) out += usageText();
  return out;
}

std::string Command::usageText() {
  const bool group = !children_.empty();
  std::string out = "Usage:";
  if (run) out += "\n  " + (parent_ != nullptr ? parent_->path() + " " : "") + use_ + " [flags]";
  if (group) out += "\n  " + path() + " [command]";
  if (!aliases.empty()) {
    out += "\n\nAliases:\n  " + name_;
    for (const std::string& alias : aliases) out += ", " + alias;
  }
  if (group) {
    std::vector<const Command*> sorted;
    size_t padding = kMinNamePadding;
    for (const auto& c : children_) {
      sorted.push_back(c.get());
      padding = std::max(padding, c->name_.size());
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    out += "\n\nAvailable Commands:";
    for (const Command* c : sorted) {
      out += "\n  " + c->name_;
      out.append(padding - c->name_.size() + 1, ' ');
      out += c->shortHelp_;
    }
  }

  // The help flag is written in by hand since it comes from neither flag set; the sort in
  // flagUsages puts it in its place.
  std::vector<FlagLine> local{{"help", 'h', {}, "help for " + name_}};
  for (const FlagSet* set : {&flags_, &persistentFlags_}) {
    for (const Flag& f : set->all()) local.push_back(describe(f));
  }
  out += "\n\nFlags:\n" + flagUsages(local);

  std::vector<FlagLine> inherited;
  for (Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const Flag& f : c->persistentFlags_.all()) {
      // Comparing addresses keeps out an ancestor's flag when its name resolves to another flag
      // for this command, so a redeclared name is not shown with the wrong text.
      if (lookupFlag(f.name()) == &f) inherited.push_back(describe(f));
    }
  }
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + flagUsages(inherited);

  if (group)
    out += "\n\nUse \"" + path() + " [command] --help\" for more information about a command.";
  out += '\n';
  return out;
}

}  // namespace vorna::cli
