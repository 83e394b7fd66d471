/*
 * Compares complete help texts, character by character, for a small command tree built by the
 * fixture. Most texts come from running a command line through execute, so argument handling and
 * layout are tested together; one is taken straight from usageText. Any change of spacing, order
 * or wording in the layout shows up here.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/command.h"

namespace vorna::cli {
namespace {

using namespace std::chrono_literals;

// Holds a root with one runnable command and one group, whose two children cover the flag kinds,
// an alias and a hidden inherited flag.
class HelpTest : public ::testing::Test {
 protected:
  // Commands are handed over as unique_ptr, and add returns a reference to the stored one, which
  // is what the raw pointers keep. They stay valid as long as root_ owns the tree.
  HelpTest() {
    auto rooms = std::make_unique<Command>("matrix-rooms", "List Matrix rooms the bot has joined");
    rooms->run = [](Context&) {};
    root_.add(std::move(rooms));

    // No run operation, so asking for `pr` alone shows its help.
    pr_ = &root_.add(std::make_unique<Command>("pr", "Manage Forgejo pull requests"));
    pr_->persistentFlags().addString("host", "forge.example", "Forgejo hostname");
    pr_->persistentFlags().addString("repo", "", "repo in owner/name form");

    auto list = std::make_unique<Command>("list", "List pull requests");
    // Ends in a newline on purpose: the expected text has just one blank line before Usage.
    list->longHelp = "List pull requests in a repository.\n\nShows open ones by default.\n";
    list->aliases = {"ls"};
    list->run = [](Context&) {};
    FlagSet& f = list->flags();
    // The back quotes make "state" the value name in place of "string".
    f.addString("state", "open", "filter by `state`: open, closed, all");
    f.addInt("limit", 30, "maximum number of PRs", 'L');
    f.addBool("json", false, "print JSON");
    f.addStringArray("label", {}, "label to filter by (repeatable)");
    f.addDuration("wait", 1h, "how long to wait");
    f.addInt64("run", 0, "run index");
    // The line break inside the usage exercises the indent of continuation lines.
    f.addString("format", "", "output format:\ntable or json");
    list_ = &pr_->add(std::move(list));

    auto view = std::make_unique<Command>("view <number>", "View a pull request");
    view->run = [](Context&) {};
    // Same name as the persistent flag of `pr`, allowed because it sits in another set; it must
    // hide the inherited one.
    view->flags().addString("repo", "", "repository");
    view_ = &pr_->add(std::move(view));
  }

  // Asking for help must count as success: exit code 0, text on the output stream and nothing on
  // the error stream.
  std::string help(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    std::istringstream in;
    EXPECT_EQ(execute(root_, args, out, err, in), 0);
    EXPECT_EQ(err.str(), "");
    return out.str();
  }

  Command root_{"vorna", "TRUV vorna monorepo toolkit"};
  Command* pr_;
  Command* list_;
  Command* view_;
};

// "matrix-rooms" has 12 letters, one more than the minimum column, so it sets the width and "help"
// gets nine blanks. The fixture adds no `help` command itself, yet it is listed.
TEST_F(HelpTest, RootHelpListsCommandsByNameInAPaddedColumn) {
  EXPECT_EQ(help({"--help"}),
            "TRUV vorna monorepo toolkit\n"
            "\n"
            "Usage:\n"
            "  vorna [command]\n"
            "\n"
            "Available Commands:\n"
            "  help         Help about any command\n"
            "  matrix-rooms List Matrix rooms the bot has joined\n"
            "  pr           Manage Forgejo pull requests\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for vorna\n"
            "\n"
            "Use \"vorna [command] --help\" for more information about a command.\n");
}

// Called through the alias, but the usage line must show the real name. "--label stringArray" is
// the longest head and sets the column for Flags, while Global Flags gets a narrower column of its
// own. The int64 flag `run` must read "int".
TEST_F(HelpTest, CommandHelpShowsLongTextAliasesEveryFlagKindAndInheritedFlags) {
  EXPECT_EQ(help({"pr", "ls", "--help"}),
            "List pull requests in a repository.\n"
            "\n"
            "Shows open ones by default.\n"
            "\n"
            "Usage:\n"
            "  vorna pr list [flags]\n"
            "\n"
            "Aliases:\n"
            "  list, ls\n"
            "\n"
            "Flags:\n"
            "      --format string       output format:\n"
            "                            table or json\n"
            "  -h, --help                help for list\n"
            "      --json                print JSON\n"
            "      --label stringArray   label to filter by (repeatable)\n"
            "  -L, --limit int           maximum number of PRs (default 30)\n"
            "      --run int             run index\n"
            "      --state state         filter by state: open, closed, all (default \"open\")\n"
            "      --wait duration       how long to wait (default 1h0m0s)\n"
            "\n"
            "Global Flags:\n"
            "      --host string   Forgejo hostname (default \"forge.example\")\n"
            "      --repo string   repo in owner/name form\n");
}

// At `pr` its persistent flags stand under Flags; below it they move to Global Flags. For `view`,
// only host may remain there, since its own repo takes the other's place.
TEST_F(HelpTest, GroupHelpUsesShortTextAndALocalFlagHidesAnInheritedOne) {
  EXPECT_EQ(help({"pr"}),
            "Manage Forgejo pull requests\n"
            "\n"
            "Usage:\n"
            "  vorna pr [command]\n"
            "\n"
            "Available Commands:\n"
            "  list        List pull requests\n"
            "  view        View a pull request\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for pr\n"
            "      --host string   Forgejo hostname (default \"forge.example\")\n"
            "      --repo string   repo in owner/name form\n"
            "\n"
            "Use \"vorna pr [command] --help\" for more information about a command.\n");
  // Unlike the help text, usageText starts at "Usage:" without the description.
  EXPECT_EQ(view_->usageText(),
            "Usage:\n"
            "  vorna pr view <number> [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for view\n"
            "      --repo string   repository\n"
            "\n"
            "Global Flags:\n"
            "      --host string   Forgejo hostname (default \"forge.example\")\n");
}

}  // namespace
}  // namespace vorna::cli
