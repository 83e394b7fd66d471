#include "cli/completion.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>
#include <string_view>

#include "base/deployment.h"
#include "base/error.h"
#include "base/version.h"

namespace vorna::cli {
namespace {

// Command and flag names are words of letters, digits and hyphens: they go into the scripts
// unquoted. A tree that breaks this is a programming error.
const std::string& word(const std::string& name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (!plain) throw Error("command or flag name unfit for completion: " + name);
  return name;
}

// What every script needs of one command.
struct Entry {
  std::string path;                         // "vorna dispatcher run"
  std::vector<std::string> names;           // children's names and aliases, sorted
  std::vector<std::string> options;         // "--port", "-n", ... and --help, -h
  std::vector<std::string> valued;          // the options that take the next word as their value
  std::map<std::string, std::string> next;  // child name or alias -> child path
};

std::vector<Entry> entries(Command& root) {
  ensureHelpCommand(root);
  std::vector<Entry> out;
  visitCommands(root, [&](Command& command) {
    Entry e;
    e.path = command.path();
    for (const auto& child : command.children()) {
      e.names.push_back(word(child->name()));
      e.next[child->name()] = child->path();
      for (const std::string& alias : child->aliases) {
        e.names.push_back(word(alias));
        e.next[alias] = child->path();
      }
    }
    std::sort(e.names.begin(), e.names.end());
    for (const Flag* f : acceptedFlags(command)) {
      const std::string long_ = "--" + word(f->name());
      e.options.push_back(long_);
      if (!f->isBool()) e.valued.push_back(long_);
      if (f->shorthand() != 0) {
        const std::string short_ = std::string("-") + f->shorthand();
        e.options.push_back(short_);
        if (!f->isBool()) e.valued.push_back(short_);
      }
    }
    e.options.push_back("--help");
    e.options.push_back("-h");
    std::sort(e.options.begin(), e.options.end());
    out.push_back(std::move(e));
  });
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Text in single quotes for fish.
std::string fishQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

// Text for roff: backslashes and hyphens escaped, a line starting with a control character
// made plain.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    lineStart = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void visitCommands(Command& root, const std::function<void(Command&)>& visit) {
  visit(root);
  std::vector<Command*> children;
  for (const auto& child : root.children()) children.push_back(child.get());
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->name() < b->name(); });
  for (Command* child : children) visitCommands(*child, visit);
}

std::vector<const Flag*> acceptedFlags(Command& command) {
  std::vector<const Flag*> out;
  for (const Flag& f : command.flags().all()) out.push_back(&f);
  for (const Flag& f : command.persistentFlags().all()) out.push_back(&f);
  for (Command* c = command.parent(); c != nullptr; c = c->parent()) {
    for (const Flag& f : c->persistentFlags().all()) {
      if (command.lookupFlag(f.name()) == &f) out.push_back(&f);
    }
  }
  return out;
}

std::string bashCompletion(Command& root) {
  const std::vector<Entry> all = entries(root);
  std::string children, next, options, valued;
  for (const Entry& e : all) {
    if (!e.names.empty()) children += "    [\"" + e.path + "\"]=\"" + joined(e.names) + "\"\n";
    for (const auto& [name, path] : e.next)
      next += "    [\"" + e.path + "/" + name + "\"]=\"" + path + "\"\n";
    options += "    [\"" + e.path + "\"]=\"" + joined(e.options) + "\"\n";
    if (!e.valued.empty()) valued += "    [\"" + e.path + "\"]=\" " + joined(e.valued) + " \"\n";
  }
  const std::string& name = root.name();
  return "# bash completion for " + name +
         ", generated from its command tree\n"
         "_" +
         name +
         "() {\n"
         "  local -A children=(\n" +
         children +
         "  )\n"
         "  local -A next=(\n" +
         next +
         "  )\n"
         "  local -A options=(\n" +
         options +
         "  )\n"
         "  local -A valued=(\n" +
         valued +
         "  )\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} path=" +
         name +
         " i w\n"
         "  COMPREPLY=()\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=${COMP_WORDS[i]}\n"
         "    case $w in\n"
         "      --) return 0 ;;\n"
         "      -*=*) ;;\n"
         "      -*) [[ ${valued[$path]} == *\" $w \"* ]] && ((i++)) ;;\n"
         "      *) [[ -n ${next[$path/$w]} ]] && path=${next[$path/$w]} ;;\n"
         "    esac\n"
         "  done\n"
         "  # The value of a flag: file names.\n"
         "  if ((COMP_CWORD > 1)) && [[ ${valued[$path]} == *\" ${COMP_WORDS[COMP_CWORD-1]} \"* "
         "]]; then\n"
         "    return 0\n"
         "  fi\n"
         "  if [[ $cur == -* ]]; then\n"
         "    COMPREPLY=($(compgen -W \"${options[$path]}\" -- \"$cur\"))\n"
         "  elif [[ -n ${children[$path]} ]]; then\n"
         "    COMPREPLY=($(compgen -W \"${children[$path]}\" -- \"$cur\"))\n"
         "  fi\n"
         "}\n"
         "complete -o default -F _" +
         name + " " + name + "\n";
}

std::string zshCompletion(Command& root) {
  const std::vector<Entry> all = entries(root);
  std::string children, next, options, valued;
  for (const Entry& e : all) {
    if (!e.names.empty()) children += "    \"" + e.path + "\" \"" + joined(e.names) + "\"\n";
    for (const auto& [name, path] : e.next)
      next += "    \"" + e.path + "/" + name + "\" \"" + path + "\"\n";
    options += "    \"" + e.path + "\" \"" + joined(e.options) + "\"\n";
    if (!e.valued.empty()) valued += "    \"" + e.path + "\" \" " + joined(e.valued) + " \"\n";
  }
  const std::string& name = root.name();
  return "#compdef " + name +
         "\n"
         "# zsh completion for " +
         name +
         ", generated from its command tree\n"
         "_" +
         name +
         "() {\n"
         "  local -A children next options valued\n"
         "  children=(\n" +
         children +
         "  )\n"
         "  next=(\n" +
         next +
         "  )\n"
         "  options=(\n" +
         options +
         "  )\n"
         "  valued=(\n" +
         valued +
         "  )\n"
         "  local at=" +
         name +
         " w i\n"
         "  for ((i = 2; i < CURRENT; i++)); do\n"
         "    w=${words[i]}\n"
         "    case $w in\n"
         "      --) _files; return ;;\n"
         "      -*=*) ;;\n"
         "      -*) [[ ${valued[$at]} == *\" $w \"* ]] && ((i++)) ;;\n"
         "      *) (( ${+next[$at/$w]} )) && at=${next[$at/$w]} ;;\n"
         "    esac\n"
         "  done\n"
         "  if (( CURRENT > 2 )) && [[ ${valued[$at]} == *\" ${words[CURRENT-1]} \"* ]]; then\n"
         "    _files; return\n"
         "  fi\n"
         "  if [[ ${words[CURRENT]} == -* ]]; then\n"
         "    compadd -- ${=options[$at]}\n"
         "  elif [[ -n ${children[$at]} ]]; then\n"
         "    compadd -- ${=children[$at]}\n"
         "  else\n"
         "    _files\n"
         "  fi\n"
         "}\n"
         "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n"
         "  _" +
         name +
         " \"$@\"\n"
         "else\n"
         "  compdef _" +
         name + " " + name +
         "\n"
         "fi\n";
}

std::string fishCompletion(Command& root) {
  const std::vector<Entry> all = entries(root);
  const std::string& name = root.name();
  const std::string fn = "__" + name + "_command";
  std::string nextKeys, nextValues, valued, lines;
  for (const Entry& e : all) {
    for (const auto& [child, path] : e.next) {
      nextKeys += " " + fishQuoted(e.path + "/" + child);
      nextValues += " " + fishQuoted(path);
    }
    for (const std::string& v : e.valued) valued += " " + fishQuoted(e.path + " " + v);
  }
  visitCommands(root, [&](Command& command) {
    const std::string when =
        "-n " + fishQuoted("test (" + fn + ") = " + fishQuoted(command.path()));
    std::vector<const Command*> children;
    for (const auto& child : command.children()) children.push_back(child.get());
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->name() < b->name(); });
    for (const Command* child : children) {
      lines += "complete -c " + name + " " + when + " -a " + word(child->name()) + " -d " +
               fishQuoted(child->shortHelp()) + "\n";
      for (const std::string& alias : child->aliases) {
        lines += "complete -c " + name + " " + when + " -a " + word(alias) + " -d " +
                 fishQuoted(child->shortHelp()) + "\n";
      }
    }
    for (const Flag* f : acceptedFlags(command)) {
      lines += "complete -c " + name + " " + when + " -l " + word(f->name());
      if (f->shorthand() != 0) lines += std::string(" -s ") + f->shorthand();
      if (!f->isBool()) lines += " -r -F";
      std::string usage(flagHelp(*f).usage);
      lines += " -d " + fishQuoted(usage.substr(0, usage.find('\n'))) + "\n";
    }
    lines += "complete -c " + name + " " + when + " -s h -l help -d " +
             fishQuoted("help for " + command.name()) + "\n";
  });
  return "# fish completion for " + name +
         ", generated from its command tree\n"
         "set -g " +
         fn + "_next_keys" + nextKeys +
         "\n"
         "set -g " +
         fn + "_next_paths" + nextValues +
         "\n"
         "set -g " +
         fn + "_valued" + valued +
         "\n"
         "# The command the words typed so far name.\n"
         "function " +
         fn +
         "\n"
         "    set -l at " +
         name +
         "\n"
         "    set -l skip 0\n"
         "    set -l words (commandline -opc)\n"
         "    set -e words[1]\n"
         "    for w in $words\n"
         "        if test $skip = 1\n"
         "            set skip 0\n"
         "            continue\n"
         "        end\n"
         "        switch $w\n"
         "            case '--'\n"
         "                break\n"
         "            case '-*=*'\n"
         "            case '-*'\n"
         "                contains -- \"$at $w\" $" +
         fn +
         "_valued; and set skip 1\n"
         "            case '*'\n"
         "                set -l i (contains -i -- \"$at/$w\" $" +
         fn +
         "_next_keys)\n"
         "                and set at $" +
         fn +
         "_next_paths[$i]\n"
         "        end\n"
         "    end\n"
         "    echo $at\n"
         "end\n"
         "complete -c " +
         name + " -f\n" + lines;
}

std::string manualPage(Command& root, const std::string& version) {
  ensureHelpCommand(root);
  const std::string& name = root.name();
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string out = ".\\\" Generated from the command tree of " + name + "; do not edit.\n";
  out += ".TH " + upper + " 1 \"\" \"" + roff(name + " " + version) + "\" \"User Commands\"\n";
  out += ".SH NAME\n" + roff(name) + " \\- " + roff(root.shortHelp()) + "\n";
  out += ".SH SYNOPSIS\n.B " + roff(name) + "\n.I command\n.RI [ flags ]\n";
  out += ".SH DESCRIPTION\n" + roff(root.shortHelp()) +
         ". Every command below accepts \\fB\\-h\\fR, \\fB\\-\\-help\\fR, which prints its help; " +
         roff("\"" + name + " help <command>\"") + " does the same. " +
         roff("\"" + name + " --version\"") + " prints the version of the build.\n";
  out += ".SH COMMANDS\n";
  visitCommands(root, [&](Command& command) {
    if (&command == &root) return;
    std::string synopsis =
        (command.parent() != nullptr ? command.parent()->path() + " " : "") + command.use();
    if (!command.children().empty()) synopsis += " <command>";
    if (command.run) synopsis += " [flags]";
    out += ".SS \"" + roff(synopsis) + "\"\n";
    std::string text = command.longHelp.empty() ? command.shortHelp() : command.longHelp;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    out += ".nf\n" + roff(text) + "\n.fi\n";
    if (!command.aliases.empty()) {
      std::string aliases;
      for (const std::string& a : command.aliases) aliases += (aliases.empty() ? "" : ", ") + a;
      out += ".PP\nAliases: " + roff(aliases) + ".\n";
    }
    if (!command.requiredFlags.empty()) {
      std::string required;
      for (const std::string& f : command.requiredFlags) {
        required += (required.empty() ? "--" : ", --") + f;
      }
      out += ".PP\nRequired: " + roff(required) + ".\n";
    }
    std::vector<const Flag*> flags = acceptedFlags(command);
    std::sort(flags.begin(), flags.end(),
              [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
    for (const Flag* f : flags) {
      const FlagHelp help = flagHelp(*f);
      out += ".TP\n\\fB";
      if (f->shorthand() != 0) out += std::string("\\-") + f->shorthand() + "\\fR, \\fB";
      out += "\\-\\-" + roff(f->name()) + "\\fR";
      if (!help.valueName.empty()) out += " \\fI" + roff(help.valueName) + "\\fR";
      out += "\n" + roff(help.usage) + "\n";
    }
  });
  out +=
      ".SH CONFIGURATION\nFlags win over environment variables, variables over the "
      "settings file, the file over the built-in defaults. The deployment settings, with "
      "their variables:\n";
  for (const std::string& key : settingsFileKeys()) {
    std::string variable = "VORNA_" + key;
    std::transform(variable.begin(), variable.end(), variable.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    out += ".TP\n.B " + roff(key) + "\n" + roff(variable) + "\n";
  }
  out +=
      ".SH FILES\n.TP\n.I ~/.config/vorna/settings.yaml\nThe settings file (or the path in "
      "\\fBVORNA_SETTINGS\\fR): a YAML mapping of the settings above to texts, for example "
      "\\(lqrelay_url: https://relay.example.org\\(rq.\n";
  out +=
      ".SH EXIT STATUS\n0 on success (and for help); 1 when a command fails, after "
      "\\(lqError: \\(rq and the message on standard error.\n";
  out += ".SH SEE ALSO\nThe README of the repository; " + roff(name) +
         " completion bash|zsh|fish for shell completion.\n";
  return out;
}

std::vector<std::string> versionFlagAsCommand(std::vector<std::string> args) {
  if (!args.empty() && args[0] == "--version") args[0] = "version";
  return args;
}

void registerToolCommands(Command& root) {
  auto completion = std::make_unique<Command>(
      "completion <shell>", "Print a shell completion script (bash, zsh or fish)");
  completion->longHelp =
      "Prints a completion script for bash, zsh or fish, generated from the command tree.\n"
      "\n"
      "  source <(vorna completion bash)          # this bash session\n"
      "  vorna completion bash > ~/.local/share/bash-completion/completions/vorna\n"
      "  vorna completion zsh > \"${fpath[1]}/_vorna\"\n"
      "  vorna completion fish > ~/.config/fish/completions/vorna.fish\n"
      "\n"
      "`make install` installs all three.";
  completion->args = ArgRule::exact(1);
  Command* rootPtr = &root;
  completion->run = [rootPtr](Context& ctx) {
    const std::string& shell = ctx.args[0];
    if (shell == "bash") {
      ctx.out << bashCompletion(*rootPtr);
    } else if (shell == "zsh") {
      ctx.out << zshCompletion(*rootPtr);
    } else if (shell == "fish") {
      ctx.out << fishCompletion(*rootPtr);
    } else {
      throw Error("unsupported shell \"" + shell + "\": expected bash, zsh or fish");
    }
  };
  root.add(std::move(completion));

  auto version = std::make_unique<Command>(
      "version", "Print the version: git description, build type and OpenSSL linked in");
  version->args = ArgRule::none();
  version->run = [](Context& ctx) { ctx.out << versionLine() << "\n"; };
  root.add(std::move(version));
}

}  // namespace vorna::cli
