/*
 * Checks that a command tree built just for the given words behaves like the whole tree, and that
 * the step table this choice rests on is true. The first test runs each invocation over two fresh
 * trees, one of each sort, and compares status, output and errors. The second runs the steps in
 * order on one growing root and compares the commands that appeared or grew with the names in the
 * step's row. A step that touches a command its row leaves out fails there, even if no invocation
 * happens to show it.
 */
#include "families.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "support/fakes.h"

namespace vorna::cli {
namespace {

struct Outcome {
  int status;
  std::string out, err;
  bool operator==(const Outcome&) const = default;
};

Outcome run(Command& root, const std::vector<std::string>& args) {
  // New for each run, so the two streams hold the text of this run alone.
  testing::TestDeps t;
  const int status = execute(root, args, t.deps());
  return {status, t.out.str(), t.err.str()};
}

Outcome runWhole(const std::vector<std::string>& args) {
  auto root = newRootCommand();
  registerFamilies(*root);
  return run(*root, args);
}

// The same words choose the steps and are then executed; with other words the tree could lack the
// command that is run.
Outcome runLazily(const std::vector<std::string>& args) {
  auto root = newRootCommand();
  registerFamiliesFor(*root, args);
  return run(*root, args);
}

// Lists parents before their children, by name and not by alias. The first call passes no words,
// so the root's path is empty and its own name appears in none.
void collectPaths(const Command& command, std::vector<std::string> words,
                  std::vector<std::vector<std::string>>& paths) {
  paths.push_back(words);
  for (const auto& child : command.children()) {
    std::vector<std::string> next = words;
    next.push_back(child->name());
    collectPaths(*child, next, paths);
  }
}

// Commands and flags below a command, counted, to see what a step added.
size_t weight(Command& command) {
  // The command itself counts as 1: with one alias, two flags and one bare child it weighs 1 + 1 +
  // 2 + 1 = 5. Anything added at any depth raises the sum, but a changed description does not.
  size_t n = 1 + command.aliases.size() + command.flags().all().size() +
             command.persistentFlags().all().size();
  for (const auto& child : command.children()) n += weight(*child);
  return n;
}

TEST(FamiliesTest, ATreeBuiltForTheCommandAnswersAsTheWholeTree) {
  auto whole = newRootCommand();
  registerFamilies(*whole);
  std::vector<std::vector<std::string>> paths;
  collectPaths(*whole, {}, paths);
  ASSERT_GT(paths.size(), whole->children().size());

  // These rows probe how the first words are read. In "--bogus agent slot-info" the flag takes
  // "agent" as its value, so "slot-info" comes first, names no top-level command and brings in the
  // whole tree; with "--bogus=1" the word "agent" stays first. In "agent -x slot-info done" the
  // second word is "done", so of the steps that add to the group only the one for "done" runs.
  std::vector<std::vector<std::string>> invocations = {
      {},
      {"help"},
      {"help", "ci", "status"},
      {"help", "nonsense"},
      {"isue", "list"},
      {"--bogus", "agent", "slot-info", "--help"},
      {"--bogus=1", "agent", "slot-info", "--help"},
      {"-x", "issue", "list", "--help"},
      {"-h", "agent"},
      {"--", "agent"},
      {"", "agent", "--help"},
      {"ls"},
      {"issue", "ls", "--help"},
      {"pr", "ls", "-h"},
      {"ci", "status"},
      {"forgejo", "--repo"},
      {"agent"},
      {"agent", "slot-info"},
      {"agent", "nonsense"},
      {"agent", "--bogus", "wakeup", "--help"},
      {"agent", "-x", "slot-info", "done", "--help"},
      {"agent", "wakeup", "register", "--help"},
      {"agent", "--", "wakeup"},
      {"-h", "agent", "opened-pr"},
      {"help", "agent", "wakeup"},
      {"completion", "bash"},
      {"completion", "zsh"},
      {"completion", "fish"},
      {"version"},
  };
  // Adds two runs for every command in the tree: its help, and its answer to a flag it does not
  // know.
  for (const auto& path : paths) {
    std::vector<std::string> help = path;
    help.push_back("--help");
    invocations.push_back(help);
    std::vector<std::string> bad = path;
    bad.push_back("--no-such-flag");
    invocations.push_back(bad);
  }
  for (const auto& args : invocations) {
    std::string shown;
    for (const std::string& a : args) shown += "'" + a + "' ";
    SCOPED_TRACE(shown);
    const Outcome lazy = runLazily(args);
    const Outcome full = runWhole(args);
    EXPECT_EQ(lazy.status, full.status);
    EXPECT_EQ(lazy.out, full.out);
    EXPECT_EQ(lazy.err, full.err);
  }
}

// Skips the empty places of the fixed-size arrays, and being a set makes the later comparisons
// independent of order.
std::set<std::string> namesOf(std::span<const std::string_view> names) {
  std::set<std::string> out;
  for (std::string_view name : names) {
    if (!name.empty()) out.emplace(name);
  }
  return out;
}

// What a step changed among these commands: names and aliases of the new or grown ones.
std::set<std::string> touchedBy(const FamilyStep& step, Command& root, Command* group) {
  Command& parent = group != nullptr ? *group : root;
  std::map<std::string, size_t> before;
  for (const auto& c : parent.children()) before[c->name()] = weight(*c);
  // The step gets the root even when a group is being watched, since steps find or create their
  // group themselves.
  step.registerInto(root);
  std::set<std::string> touched;
  for (const auto& c : parent.children()) {
    auto found = before.find(c->name());
    // Same name and same weight means untouched. A group that existed before but grew does count,
    // as when a later step fills "ci".
    if (found != before.end() && found->second == weight(*c)) continue;
    touched.insert(c->name());
    touched.insert(c->aliases.begin(), c->aliases.end());
  }
  return touched;
}

TEST(FamiliesTest, EachStepMakesExactlyTheCommandsItNames) {
  // One root serves all steps, because later ones add to groups that earlier ones made; the
  // table's order is thus tested too.
  auto root = newRootCommand();
  std::set<std::string> named;
  for (const FamilyStep& step : familySteps()) {
    const std::set<std::string> top = namesOf(step.topLevel);
    const std::set<std::string> below = namesOf(step.below);
    // Relies on each step naming at least one top-level command, as the first element of an empty
    // set must not be read.
    SCOPED_TRACE(*top.begin());
    if (below.empty()) {
      EXPECT_EQ(touchedBy(step, *root, nullptr), top);
    } else {
      // A step that adds some commands of a group: the group exists already and has no flags
      // (which would change which word names the next command).
      ASSERT_EQ(top.size(), 1u);
      Command* group = root->child(*top.begin());
      // Stops the test before the group is dereferenced, which would happen if a step stood ahead
      // of the one that creates its group.
      ASSERT_NE(group, nullptr);
      EXPECT_EQ(touchedBy(step, *root, group), below);
      EXPECT_EQ(group->flags().all().size() + group->persistentFlags().all().size(), 0u);
    }
    named.insert(top.begin(), top.end());
  }
  // Every top-level command is made by a step that names it, and the root has no flags of its
  // own.
  for (const auto& c : root->children()) EXPECT_TRUE(named.contains(c->name())) << c->name();
  // The search for the first command word takes the word after a flag such as "-x" as its value. A
  // root flag without a value would make it skip the command.
  EXPECT_EQ(root->flags().all().size() + root->persistentFlags().all().size(), 0u);
}

}  // namespace
}  // namespace vorna::cli
