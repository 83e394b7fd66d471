/*
 * Creates, lists, shows, merges and closes pull requests. A command's lambda fills an options
 * struct and calls a run function, which resolves a PrTarget, sends its request and prints the
 * outcome to deps.out; only viewing with comments sends a second one. The functions that take a
 * number parse it before they touch git or the forge. Success lines are written after the request
 * has returned without throwing, so a failed merge or close prints none.
 */
#include "forge/pr.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "forge/command_support.h"
#include "forge/forge_commands.h"
#include "forge/forge_render.h"
#include "forge/forgejo_client.h"
#include "forge/issue_api.h"
#include "forge/remote_url.h"
#include "sys/files.h"

namespace vorna {
namespace forge {
namespace {

// What every pr subcommand acts on: the repository, and the forge under the caller's token.
struct PrTarget {
  std::string repo;
  Forge forge;
};

// The repository (flag or git remote), then the token.
PrTarget prTarget(const std::string& host, const std::string& repoFlag, cli::Deps& deps) {
  // Resolved in a statement of its own, so that a repository that cannot be determined is reported
  // before connectForge runs.
  std::string repo = repoOrInferred(repoFlag, deps.processes);
  return {std::move(repo), connectForge(host, deps)};
}

// Turns the raw argument into a number, or fails with the argument quoted in the message. The
// callers build their paths from the parsed value, so the text the user typed never ends up in a
// request path.
int64_t prNumber(const std::string& arg) {
  const std::optional<int64_t> number = parsePositiveNumber(arg);
  if (!number) throw Error("PR number must be a positive integer, got " + quote(arg));
  return *number;
}

// Viewing and closing use this path as it stands and merging appends "/merge". Comments do not
// hang under it: they are fetched through commentsPath, because a pull request shares its number
// and comment list with the issues.
std::string pullPath(std::string_view repo, int64_t number) {
  return fmt::format("repos/{}/pulls/{}", repo, number);
}

}  // namespace

void runPrCreate(const PrCreateOptions& options, cli::Deps& deps) {
  const PrTarget target = prTarget(options.host, options.repo, deps);
  std::string head = options.head;
  // Git is asked for the branch only when --head is empty. The wrapped error names the flag, so
  // that a user outside a checkout learns what to pass instead.
  if (head.empty()) {
    try {
      head = currentGitBranch(deps.processes);
    } catch (const Error& e) {
      throw wrap("--head not set and could not determine current branch", e);
    }
  }
  std::string body = options.body;
  // The body has three sources in a fixed order: stdin, then the file, then --body. Given both
  // --body and --body-file, the file's text is sent; given --stdin as well, neither of them is
  // used.
  if (options.readStdin) {
    body = sys::readAllStdin(deps.in);
  } else if (!options.bodyFile.empty()) {
    // The file is read before the POST, so an unreadable one ends the command with no pull request
    // created.
    try {
      body = readFileText(options.bodyFile);
    } catch (const Error& e) {
      throw wrap("reading " + options.bodyFile, e);
    }
  }
  const std::string request = toJson(
      JsonMap{{"base", options.base}, {"body", body}, {"head", head}, {"title", options.title}});
  ForgejoReply reply;
  try {
    // Only the request carries the "create PR" prefix. Decoding happens outside the try, so an
    // error without that prefix can come after the forge has already accepted the request.
    reply = forgejoPost(target.forge.client, fmt::format("repos/{}/pulls", target.repo), request);
  } catch (const Error& e) {
    throw wrap("create PR", e);
  }
  const PullRequest pr = decodeReply(reply.body, decodePullRequest);
  deps.out << "#" << pr.number << " " << terminalSafe(pr.title) << "\n"
           << terminalSafe(pr.htmlUrl) << "\n";
}

void runPrList(const PrListOptions& options, cli::Deps& deps) {
  const PrTarget target = prTarget(options.host, options.repo, deps);
  // Fetches a single page of 20, and --json changes only how that page is printed, not how much is
  // fetched.
  const std::string reply =
      forgejoGet(target.forge.client,
                 fmt::format("repos/{}/pulls?state={}&limit=20", target.repo, options.state));
  const std::vector<PullRequest> prs = decodeReply(reply, decodePullRequests);
  deps.out << (options.json ? renderPullRequestsJson(prs) : renderPullRequestTable(prs));
}

void runPrView(const PrOptions& options, cli::Deps& deps) {
  // Parsed before prTarget, so a mistyped number costs neither a git call nor a connection. Merge
  // and close keep the same order.
  const int64_t number = prNumber(options.number);
  const PrTarget target = prTarget(options.host, options.repo, deps);
  const std::string reply = forgejoGet(target.forge.client, pullPath(target.repo, number));
  // Printed before the comments are requested, so the pull request stays visible when fetching
  // them fails.
  deps.out << renderPullRequest(decodeReply(reply, decodePullRequest));
  if (!options.comments) return;
  std::string comments;
  try {
    comments = forgejoGet(target.forge.client, commentsPath(target.repo, number));
  } catch (const Error& e) {
    throw wrap("fetching comments", e);
  }
  // The forge sends the whole comment list, which is decoded in full and then cut to the first 50.
  // The "parsing comments" label sets an unreadable reply apart from a failed request, which reads
  // "fetching comments".
  deps.out << renderComments(
      firstComments(decodeReply(comments, decodeComments, "parsing comments")));
}

void runPrMerge(const PrOptions& options, cli::Deps& deps) {
  const int64_t number = prNumber(options.number);
  const PrTarget target = prTarget(options.host, options.repo, deps);
  try {
    // Forgejo takes the merge style in the field "Do", for example {"Do":"squash"}. The reply is
    // not looked at: a call that returns without throwing counts as merged.
    forgejoPost(target.forge.client, pullPath(target.repo, number) + "/merge",
                toJson(JsonMap{{"Do", options.style}}));
  } catch (const Error& e) {
    throw wrap(fmt::format("merge PR #{}", number), e);
  }
  deps.out << "PR #" << number << " merged.\n";
}

void runPrClose(const PrOptions& options, cli::Deps& deps) {
  const int64_t number = prNumber(options.number);
  const PrTarget target = prTarget(options.host, options.repo, deps);
  try {
    // Closing is an edit of the state field. The request holds nothing else, so title, body and
    // branches are left alone.
    forgejoPatch(target.forge.client, pullPath(target.repo, number),
                 toJson(JsonMap{{"state", "closed"}}));
  } catch (const Error& e) {
    throw wrap(fmt::format("close PR #{}", number), e);
  }
  deps.out << "PR #" << number << " closed.\n";
}

namespace {

constexpr const char* kCreateLong =
    "Create a pull request on Forgejo.\n"
    "\n"
    "The token is found automatically from the current slot's credentials, FORGEJO_TOKEN or\n"
    "the tea configuration, so per-slot identities work without extra flags. The head branch\n"
    "defaults to the current git branch.\n"
    "\n"
    "Examples:\n"
    "  vorna pr create --title \"Fix flaky test\" --body \"Retries the upload.\" --head fix/flaky\n"
    "  vorna pr create --title \"Add release notes\" --stdin < notes.md";

// The inherited flags and the number argument of view, merge and close.
PrOptions prOptions(const cli::Context& ctx) {
  PrOptions opts;
  opts.host = ctx.getString("host");
  opts.repo = ctx.getString("repo");
  // at(0) throws std::out_of_range on an empty list, so each command that uses this helper needs
  // its exact(1) argument rule. The comments and style fields keep their defaults until the caller
  // sets them.
  opts.number = ctx.args.at(0);
  return opts;
}

std::unique_ptr<cli::Command> createCommand() {
  auto create = std::make_unique<cli::Command>("create", "Create a pull request");
  create->longHelp = kCreateLong;
  cli::FlagSet& flags = create->flags();
  flags.addString("title", "", "PR title (required)");
  flags.addString("body", "", "PR body text");
  flags.addString("body-file", "", "read PR body from file");
  flags.addBool("stdin", false, "read PR body from stdin");
  flags.addString("base", "main", "base branch");
  flags.addString("head", "", "head branch (default: current branch)");
  create->requiredFlags = {"title"};
  create->run = [](cli::Context& ctx) {
    // All the body sources are handed over as given; runPrCreate chooses between them. The
    // initializers must stay in the field order of PrCreateOptions.
    runPrCreate({.host = ctx.getString("host"),
                 .repo = ctx.getString("repo"),
                 .title = ctx.getString("title"),
                 .body = ctx.getString("body"),
                 .bodyFile = ctx.getString("body-file"),
                 .readStdin = ctx.getBool("stdin"),
                 .base = ctx.getString("base"),
                 .head = ctx.getString("head")},
                ctx.deps);
  };
  return create;
}

std::unique_ptr<cli::Command> listCommand() {
  auto list = std::make_unique<cli::Command>("list", "List pull requests");
  list->aliases = {"ls"};
  list->flags().addString("state", "open", "filter by state: open, closed, all");
  list->flags().addBool("json", false, "emit results as a JSON array");
  list->run = [](cli::Context& ctx) {
    runPrList({.host = ctx.getString("host"),
               .repo = ctx.getString("repo"),
               .state = ctx.getString("state"),
               .json = ctx.getBool("json")},
              ctx.deps);
  };
  return list;
}

std::unique_ptr<cli::Command> viewCommand() {
  auto view = std::make_unique<cli::Command>("view <number>", "View a pull request");
  view->args = cli::ArgRule::exact(1);
  view->flags().addBool("comments", false, "also print comments");
  view->run = [](cli::Context& ctx) {
    PrOptions opts = prOptions(ctx);
    opts.comments = ctx.getBool("comments");
    runPrView(opts, ctx.deps);
  };
  return view;
}

std::unique_ptr<cli::Command> mergeCommand() {
  auto merge = std::make_unique<cli::Command>("merge <number>", "Merge a pull request");
  merge->args = cli::ArgRule::exact(1);
  // The default style lives in this flag alone. PrOptions starts with an empty style, so code that
  // calls runPrMerge without this command has to fill it in.
  merge->flags().addString("style", "squash", "merge style: merge, squash, rebase");
  merge->run = [](cli::Context& ctx) {
    PrOptions opts = prOptions(ctx);
    opts.style = ctx.getString("style");
    runPrMerge(opts, ctx.deps);
  };
  return merge;
}

std::unique_ptr<cli::Command> closeCommand() {
  auto close =
      std::make_unique<cli::Command>("close <number>", "Close a pull request without merging");
  close->args = cli::ArgRule::exact(1);
  // Closing has no flags of its own, so the shared options go through unchanged.
  close->run = [](cli::Context& ctx) { runPrClose(prOptions(ctx), ctx.deps); };
  return close;
}

}  // namespace
}  // namespace forge

void registerPrCommands(cli::Command& root) {
  auto pr = std::make_unique<cli::Command>(
      "pr", "Manage Forgejo pull requests (per-slot identity aware)");
  // Set once on the group as persistent flags, which is why the subcommands read "host" and "repo"
  // without declaring them. The issue group adds them to each subcommand instead.
  forge::addHostAndRepoFlags(pr->persistentFlags());
  pr->add(forge::createCommand());
  pr->add(forge::listCommand());
  pr->add(forge::viewCommand());
  pr->add(forge::mergeCommand());
  pr->add(forge::closeCommand());
  root.add(std::move(pr));
}

}  // namespace vorna
