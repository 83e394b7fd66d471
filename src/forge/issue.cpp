/*
 * Runs the view, list and create actions for issues and builds the commands that lead to them. A
 * command's lambda copies flags and arguments into an options struct, so the run functions depend
 * only on that struct and on cli::Deps. A run function settles the repository first, connects to
 * the forge second, then makes its calls and writes the result to deps.out. Errors travel up as
 * exceptions, and the one catch here only adds context before throwing again.
 */
#include "forge/issue.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/terminal_text.h"
#include "forge/command_support.h"
#include "forge/forge_commands.h"
#include "forge/forge_render.h"
#include "forge/issue_api.h"
#include "sys/files.h"

namespace vorna {
namespace forge {

void runIssueView(const IssueViewOptions& options, cli::Deps& deps) {
  const IssueTarget target = issueTarget(options.args, options.repo, deps.processes);
  const Forge forge = connectForge(options.host, deps);
  // The issue is written before the comments are requested, so when that second request fails its
  // text is already in the output and the error follows it.
  deps.out << renderIssue(getIssue(forge.client, target.repo, target.number));
  if (!options.comments) return;
  std::vector<IssueComment> comments;
  try {
    // Only the comment request sits inside the try, so the "fetching comments" prefix marks a
    // failure of this step, while an error from getIssue goes up as it came.
    comments = getIssueComments(forge.client, target.repo, target.number);
  } catch (const Error& e) {
    throw wrap("fetching comments", e);
  }
  deps.out << renderComments(comments);
}

void runIssueList(const IssueListOptions& options, cli::Deps& deps) {
  const std::string repo = repoOrInferred(options.repo, deps.processes);
  const Forge forge = connectForge(options.host, deps);
  const auto issues = listIssues(forge.client, repo, options.state);
  deps.out << (options.json ? renderIssuesJson(issues) : renderIssueTable(issues));
}

void runIssueCreate(const IssueCreateOptions& options, cli::Deps& deps) {
  // The positional argument wins over --repo: with "a/b" as argument and "c/d" as flag, "a/b" is
  // used. With neither, an empty string goes in and the git remote decides.
  const std::string repo =
      repoOrInferred(options.args.empty() ? options.repo : options.args[0], deps.processes);
  const Forge forge = connectForge(options.host, deps);
  // With --stdin the text of --body is ignored. The input is read only after connectForge has
  // returned, so a failed connection leaves it unread.
  const std::string body = options.readStdin ? sys::readAllStdin(deps.in) : options.body;
  const IssueResponse issue = createIssue(forge.client, repo, options.title, body);
  // Title and address are taken from the forge's reply, not from the options, so they pass through
  // terminalSafe before they reach the terminal.
  deps.out << "#" << issue.number << " " << terminalSafe(issue.title) << "\n"
           << terminalSafe(issue.htmlUrl) << "\n";
}

namespace {

constexpr const char* kViewLong =
    "Fetch and display a Forgejo issue, including its full body text.\n"
    "\n"
    "The repository is inferred from the current git remote when omitted.\n"
    "\n"
    "Examples:\n"
    "  vorna issue view 42\n"
    "  vorna issue view 42 --comments\n"
    "  vorna issue view lorimand/vorna 42 --comments";

constexpr const char* kListLong =
    "List issues of a Forgejo repository (the first 50).\n"
    "\n"
    "Examples:\n"
    "  vorna issue list\n"
    "  vorna issue list --state closed\n"
    "  vorna issue list --state all --repo lorimand/vorna\n"
    "  vorna issue list --json";

constexpr const char* kCreateLong =
    "Create a Forgejo issue.\n"
    "\n"
    "The token is found automatically from the current slot's credentials, FORGEJO_TOKEN or\n"
    "the tea configuration, so per-slot identities work without extra flags.\n"
    "\n"
    "Examples:\n"
    "  vorna issue create --title \"Flaky test in ci\" --body \"Fails one run in ten.\"\n"
    "  vorna issue create --title \"Release notes\" --stdin < notes.md\n"
    "  vorna issue create lorimand/vorna --title \"Track the migration\"";

std::unique_ptr<cli::Command> viewCommand() {
  auto view = std::make_unique<cli::Command>("view [repo] <issue>",
                                             "View a Forgejo issue with its full body");
  view->longHelp = kViewLong;
  // One argument is the issue; two are the repository and then the issue.
  view->args = cli::ArgRule::range(1, 2);
  // Each issue subcommand adds the host and repo flags to its own set, so a new subcommand that
  // reads them must do the same.
  addHostAndRepoFlags(view->flags());
  view->flags().addBool("comments", false, "also print comments");
  view->run = [](cli::Context& ctx) {
    // Designated initializers have to follow the order of the fields in IssueViewOptions; swapping
    // fields in the struct without swapping them here stops the build.
    runIssueView({.host = ctx.getString("host"),
                  .repo = ctx.getString("repo"),
                  .args = ctx.args,
                  .comments = ctx.getBool("comments")},
                 ctx.deps);
  };
  return view;
}

std::unique_ptr<cli::Command> listCommand() {
  auto list = std::make_unique<cli::Command>("list", "List issues");
  list->longHelp = kListLong;
  list->aliases = {"ls"};
  addHostAndRepoFlags(list->flags());
  list->flags().addString("state", "open", "filter by state: open, closed, all");
  list->flags().addBool("json", false, "emit results as a JSON array");
  list->run = [](cli::Context& ctx) {
    runIssueList({.host = ctx.getString("host"),
                  .repo = ctx.getString("repo"),
                  .state = ctx.getString("state"),
                  .json = ctx.getBool("json")},
                 ctx.deps);
  };
  return list;
}

std::unique_ptr<cli::Command> createCommand() {
  auto create = std::make_unique<cli::Command>("create [owner/repo]", "Create a Forgejo issue");
  create->longHelp = kCreateLong;
  // Without an argument ctx.args is empty, which is the case runIssueCreate tests for before it
  // reads args[0].
  create->args = cli::ArgRule::range(0, 1);
  addHostAndRepoFlags(create->flags());
  create->flags().addString("title", "", "issue title (required)");
  create->flags().addString("body", "", "issue body text");
  create->flags().addBool("stdin", false, "read issue body from stdin");
  // This is where a title is demanded; runIssueCreate sends options.title on without looking at
  // it.
  create->requiredFlags = {"title"};
  create->run = [](cli::Context& ctx) {
    runIssueCreate({.host = ctx.getString("host"),
                    .repo = ctx.getString("repo"),
                    .args = ctx.args,
                    .title = ctx.getString("title"),
                    .body = ctx.getString("body"),
                    .readStdin = ctx.getBool("stdin")},
                   ctx.deps);
  };
  return create;
}

}  // namespace
}  // namespace forge

// The factories live in an unnamed namespace inside forge, which lets forge:: reach them from here
// and keeps them apart from the pr factories of the same names. Ownership passes from the
// subcommands to the group and from the group to root.
void registerIssueCommands(cli::Command& root) {
  auto issue = std::make_unique<cli::Command>("issue", "Manage Forgejo issues");
  issue->add(forge::viewCommand());
  issue->add(forge::listCommand());
  issue->add(forge::createCommand());
  root.add(std::move(issue));
}

}  // namespace vorna
