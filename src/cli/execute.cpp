// Finding the command, parsing its flags, the checks before a run, and the exit convention.
#include <algorithm>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/command.h"

namespace vorna::cli {
namespace {

// With a limit of two, short words match loosely: "c" is two edits from "pr", one substitution and
// one insertion, so `pr` is suggested for it.
constexpr size_t kMaxSuggestionDistance = 2;

// A flag the command declares under the name "help" wins over the built-in one passed in. Null
// means the name is unknown to both.
Flag* lookupLong(Command& command, Flag& help, std::string_view name) {
  if (Flag* f = command.lookupFlag(name)) return f;
  return name == "help" ? &help : nullptr;
}

// Looked up separately from the long name, so a command may use 'h' for a flag of its own while
// --help still reaches the built-in one.
Flag* lookupShort(Command& command, Flag& help, char shorthand) {
  if (Flag* f = command.lookupShorthand(shorthand)) return f;
  return shorthand == 'h' ? &help : nullptr;
}

// Whether a word is a flag that takes the next word as its value. Unknown flags are assumed
// to take one; parsing reports them later.
bool takesNextWord(Command& command, std::string_view word) {
  // The value is already in the word, as in "--repo=o/n" or "-n=dev".
  if (word.find('=') != std::string_view::npos) return false;
  if (word.size() > 2 && word.starts_with("--")) {
    const std::string_view name = word.substr(2);
    const Flag* f = command.lookupFlag(name);
    // At the root, `--repo x zzzzz` has an undeclared flag, so "x" is stepped over as its value
    // and "zzzzz" is taken for the command.
    return f != nullptr ? !f->isBool() : name != "help";
  }
  if (word.size() == 2 && word[0] == '-' && word[1] != '-') {
    const Flag* f = command.lookupShorthand(word[1]);
    return f != nullptr ? !f->isBool() : word[1] != 'h';
  }
  return false;
}

// The first word that could name a subcommand: neither a flag nor a flag's value.
std::optional<size_t> firstCommandWord(Command& command, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Whatever follows "--" is positional, so `ci -- workflow` stays at `ci`.
    if (w == "--") break;
    if (w.empty()) continue;
    if (w[0] != '-') return i;
    // Steps over the value, which might otherwise be taken for a subcommand's name.
    if (takesNextWord(command, w)) ++i;
  }
  return std::nullopt;
}

// The deepest command the leading words name; their names are removed from `words`.
Command& locate(Command& root, std::vector<std::string>& words) {
  // Each round searches again with the flags of the command just found. For `--host h pr view --
  // -3`, the root skips "h" and finds "pr", then `pr` finds "view"; the words left for flag
  // parsing are `--host h -- -3`.
  Command* command = &root;
  while (auto i = firstCommandWord(*command, words)) {
    Command* next = command->child(words[*i]);
    // A word that names no child stays in `words`, to become a positional argument or an unknown
    // command.
    if (next == nullptr) break;
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(*i));
    command = next;
  }
  return *command;
}

// Levenshtein distance in a single row: after round i, row[j] is the number of edits between the
// first i characters of `a` and the first j of `b`.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous round's value for j - 1, which the loop below overwrites before it is
    // needed.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "\n\nDid you mean this?\n\t<name>\n" for children spelled alike or starting with the word.
std::string suggestions(const Command& command, std::string_view word) {
  // Both sides are lowered, so "LOG" finds `logs`.
  const std::string typed = asciiLower(word);
  std::string out;
  for (const auto& c : command.children()) {
    // "hepl" is two edits from "help" and would match, but this command is left out of the hints.
    if (c->name() == "help") continue;
    const std::string name = asciiLower(c->name());
    // The prefix test catches long names that the distance misses: "c" is six edits from
    // "comment".
    if (editDistance(typed, name) <= kMaxSuggestionDistance || name.starts_with(typed)) {
      if (out.empty()) out = "\n\nDid you mean this?\n";
      out += "\t" + c->name() + "\n";
    }
  }
  return out;
}

// A byte in Go's %q form for characters: 'x'.
std::string quoteChar(char c) {
  // Escaping depends on the delimiter: inside single quotes the single quote needs a backslash and
  // the double quote does not, so both are settled before quote() is used.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string utf8;
  // The byte's number is used as the code point. Going through unsigned char first keeps bytes
  // above 0x7F from being sign-extended into a huge value.
  appendUtf8(utf8, static_cast<char32_t>(static_cast<unsigned char>(c)));
  std::string q = quote(utf8);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// A list of words in Go's %#q form: [`a` `b`], a word in double quotes where back quotes
// cannot hold it.
std::string backquotedList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string_view w = words[i];
    bool plain = true;
    for (size_t at = 0; at < w.size() && plain;) {
      const Utf8Char ch = decodeUtf8(w.substr(at));
      // Nothing can be escaped between back quotes, so a word with invalid UTF-8, a byte order
      // mark, a back quote or a control character other than tab goes to quote() instead.
      plain = ch.valid && ch.codePoint != U'\uFEFF' && ch.codePoint != '`' &&
              ch.codePoint != 0x7F && (ch.codePoint >= ' ' || ch.codePoint == '\t');
      at += ch.length;
    }
    out += plain ? "`" + words[i] + "`" : quote(w);
  }
  return out + "]";
}

// Puts the flag and the rejected value in front of the reason, with a label such as "-f, --follow"
// or plain "--port". Exceptions other than Error, such as std::bad_alloc, pass through unchanged.
void setFlag(Flag& flag, std::string_view value) {
  try {
    flag.set(value);
  } catch (const Error& e) {
    std::string label = "--" + flag.name();
    if (flag.shorthand() != 0) label = std::string("-") + flag.shorthand() + ", " + label;
    throw Error("invalid argument " + quote(value) + " for " + quote(label) + " flag: " + e.what());
  }
}

// "--name", "--name=value" or "--name value"; returns the index of the last word used.
size_t parseLong(Command& command, Flag& help, const std::vector<std::string>& words, size_t i) {
  const std::string& word = words[i];
  const std::string_view body = std::string_view(word).substr(2);
  if (body.empty() || body[0] == '-' || body[0] == '=') throw Error("bad flag syntax: " + word);
  const size_t eq = body.find('=');
  // Without a '=', `eq` is npos and the name is the whole body.
  const std::string_view name = body.substr(0, eq);
  Flag* flag = lookupLong(command, help, name);
  if (flag == nullptr) throw Error("unknown flag: --" + std::string(name));
  if (eq != std::string_view::npos) {
    setFlag(*flag, body.substr(eq + 1));
  } else if (flag->isBool()) {
    // A boolean leaves the next word alone; turning it off takes the form "--follow=false".
    setFlag(*flag, "true");
  } else if (i + 1 < words.size()) {
    // The next word is the value even when it starts with a dash.
    setFlag(*flag, words[++i]);
  } else {
    throw Error("flag needs an argument: " + word);
  }
  return i;
}

// "-x", "-xvalue", "-x=value", "-x value", "-abc" for several booleans; returns the index of
// the last word used.
size_t parseShort(Command& command, Flag& help, const std::vector<std::string>& words, size_t i) {
  std::string_view letters = std::string_view(words[i]).substr(1);
  // Each round handles the first letter and ends the word once a value is taken. "-fn=dev" sets
  // the boolean `f`, leaves "n=dev", then gives `n` the value "dev".
  while (!letters.empty()) {
    const char c = letters[0];
    Flag* flag = lookupShort(command, help, c);
    if (flag == nullptr) {
      // Letters already handled are gone from the message: "-fx" is reported as 'x' in -x.
      throw Error("unknown shorthand flag: " + quoteChar(c) + " in -" + std::string(letters));
    }
    if (letters.size() > 2 && letters[1] == '=') {
      setFlag(*flag, letters.substr(2));
      letters = {};
    } else if (flag->isBool()) {
      setFlag(*flag, "true");
      letters.remove_prefix(1);
    } else if (letters.size() > 1) {
      setFlag(*flag, letters.substr(1));
      letters = {};
    } else if (i + 1 < words.size()) {
      setFlag(*flag, words[++i]);
      letters = {};
    } else {
      throw Error("flag needs an argument: " + quoteChar(c) + " in -" + std::string(letters));
    }
  }
  return i;
}

// Sets the flags the words give and returns the positional arguments.
std::vector<std::string> parseFlags(Command& command, Flag& help,
                                    const std::vector<std::string>& words) {
  std::vector<std::string> positionals;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" and an empty word are ordinary arguments.
    if (w.size() < 2 || w[0] != '-') {
      positionals.push_back(w);
    } else if (w == "--") {
      positionals.insert(positionals.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                         words.end());
      break;
    } else if (w[1] == '-') {
      // The index returned is that of the last word consumed, so the loop's own increment moves on
      // to the first unread one.
      i = parseLong(command, help, words, i);
    } else {
      i = parseShort(command, help, words, i);
    }
  }
  return positionals;
}

void checkArgs(Command& command, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  const ArgRule& rule = command.args;
  switch (rule.kind) {
    case ArgKind::Any:
      return;
    case ArgKind::Exact:
      if (n != rule.min) {
        throw Error("accepts " + std::to_string(rule.min) + " arg(s), received " +
                    std::to_string(n));
      }
      return;
    case ArgKind::Range:
      if (n < rule.min || n > rule.max) {
        throw Error("accepts between " + std::to_string(rule.min) + " and " +
                    std::to_string(rule.max) + " arg(s), received " + std::to_string(n));
      }
      return;
    case ArgKind::None:
      // A command without arguments treats an extra word as a mistyped subcommand and names the
      // first one.
      if (n > 0) throw Error("unknown command " + quote(args[0]) + " for " + quote(command.path()));
      return;
  }
}

void checkRequiredFlags(Command& command) {
  std::vector<std::string_view> missing;
  for (const std::string& name : command.requiredFlags) {
    const Flag* f = command.lookupFlag(name);
    // What counts is whether the flag was given, not its value, so passing the default satisfies
    // the rule. A required name that no flag carries is reported as missing too.
    if (f == nullptr || !f->changed()) missing.push_back(name);
  }
  if (missing.empty()) return;
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (std::string_view m : missing) {
    // The outer quotes are added at the end, so the separator closes one name and opens the next:
    // "body", "title".
    if (!names.empty()) names += "\", \"";
    names += m;
  }
  throw Error("required flag(s) \"" + names + "\" not set");
}

// The message of an unknown first word of the root, or nothing.
std::optional<std::string> unknownRootCommand(Command& root, Command& found,
                                              const std::vector<std::string>& words) {
  // Applies when the search got no further than a root that has children and takes any arguments.
  // `ci nope` stops at `ci` and is therefore not reported here.
  if (&found != &root || root.args.kind != ArgKind::Any || root.children().empty()) {
    return std::nullopt;
  }
  const auto i = firstCommandWord(root, words);
  if (!i) return std::nullopt;
  return "unknown command " + quote(words[*i]) + " for " + quote(root.path()) +
         suggestions(root, words[*i]);
}

void addHelpCommand(Command& root) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->longHelp = "Help provides help for any command in the application.\nSimply type " +
                   root.name() + " help [path to command] for full details.";
  // The function keeps a reference to the root, which must stay at the same address for as long as
  // the command can run.
  help->run = [&root](Context& ctx) {
    // Worked on as a copy, because locate() removes the names it matches while the message below
    // lists the whole topic.
    std::vector<std::string> words = ctx.args;
    Command& target = locate(root, words);
    if (unknownRootCommand(root, target, words)) {
      ctx.err << "Unknown help topic " << backquotedList(ctx.args) << "\n" << root.usageText();
      return;
    }
    ctx.out << target.helpText();
  };
  root.add(std::move(help));
}

// Ancestors are included because their persistent flags can be set through this command and would
// otherwise keep the values of an earlier run.
void resetFlags(Command& command) {
  for (Command* c = &command; c != nullptr; c = c->parent()) {
    c->flags().resetAll();
    c->persistentFlags().resetAll();
  }
}

}  // namespace

// Does nothing when a help command exists, so it can be called before each run.
void ensureHelpCommand(Command& root) {
  if (!root.children().empty() && root.child("help") == nullptr) addHelpCommand(root);
}

// The real services live on this stack frame and `deps` holds references to them, so they are
// valid until the inner call returns.
int execute(Command& root, const std::vector<std::string>& args, std::ostream& out,
            std::ostream& err, std::istream& in) {
  net::SystemHttpFactory http;
  sys::SystemProcessRunner processes;
  SystemClock clock;
  Deps deps{out, err, in, systemSlotEnvironment(), http, processes, clock};
  return execute(root, args, deps);
}

int execute(Command& root, const std::vector<std::string>& args, Deps& deps) {
  std::ostream& out = deps.out;
  std::ostream& err = deps.err;
  // Has to come before the search, which could not find "help" otherwise.
  ensureHelpCommand(root);

  std::vector<std::string> words = args;
  Command& command = locate(root, words);
  // Tested before flags are parsed, so an unknown command with --help after it is still an error.
  if (auto message = unknownRootCommand(root, command, words)) {
    err << "Error: " << *message << "\nRun '" << root.path() << " --help' for usage.\n"
        << *message << "\n";
    return 1;
  }

  resetFlags(command);
  // Kept outside the command's own flags and made anew for each call, so it needs no reset.
  Flag help("help", 'h', "", FlagType::Bool, false);
  try {
    const std::vector<std::string> positionals = parseFlags(command, help, words);
    // Help comes before the argument and required-flag checks, so `opened-pr -h 1 2` prints it
    // despite the extra argument. A malformed flag still fails first, in parseFlags().
    if (std::get<bool>(help.value()) || !command.run) {
      out << command.helpText();
      return 0;
    }
    checkArgs(command, positionals);
    checkRequiredFlags(command);
    Context context{command, positionals, out, err, deps.in, deps};
    command.run(context);
    return 0;
  } catch (const std::bad_alloc&) {
    // Not a usage problem: the message alone, twice like every other failure.
    err << "Error: " << kOutOfMemory << "\n" << kOutOfMemory << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Output the command wrote before it failed stays on `out`.
    err << "Error: " << e.what() << "\n";
    if (!command.silenceUsage) err << command.usageText() << "\n";
    err << e.what() << "\n";
    return 1;
  }
}

}  // namespace vorna::cli
