/*
 * Implements the comment command, from flag declaration to the printed id. registerCommentCommands
 * declares the command and its flags; when it runs, the lambda copies the parsed values into
 * CommentOptions and calls runComment. That function settles the target, then the body, and
 * connects last, so bad input is reported before a token is looked up.
 */
#include "forge/comment.h"

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "forge/command_support.h"
#include "forge/forge_commands.h"
#include "forge/issue_api.h"
#include "sys/files.h"

namespace vorna {
namespace forge {

void runComment(const CommentOptions& options, cli::Deps& deps) {
  const IssueTarget target = issueTarget(options.args, options.repo, deps.processes);
  std::string body = options.body;
  if (options.readStdin) {
    // Tests for text, not for the flag's presence, so an empty --body beside --stdin is accepted.
    if (!options.body.empty()) throw Error("--body and --stdin are mutually exclusive");
    body = sys::readAllStdin(deps.in);
  }
  if (body.empty()) throw Error("comment body is empty; use --body or --stdin");
  // Kept in a local for the whole call because the client works through the HTTP object it holds.
  const Forge forge = connectForge(options.host, deps);
  deps.out << postCommentTo(forge.client, target.repo, target.number, body) << "\n";
}

namespace {

constexpr const char* kCommentLong =
    "Post a comment on a Forgejo issue or pull request.\n"
    "\n"
    "The repository is inferred from the current git remote when omitted. The comment body\n"
    "comes from --body, or from --stdin for multi-line content.\n"
    "\n"
    "Examples:\n"
    "  vorna comment 42 --body \"Fixed in the latest push.\"\n"
    "  vorna comment lorimand/vorna 42 --stdin <<'EOF'\n"
    "  ## Status\n"
    "  Tests pass; ready for review.\n"
    "  EOF";

}  // namespace
}  // namespace forge

void registerCommentCommands(cli::Command& root) {
  auto comment = std::make_unique<cli::Command>("comment [repo] <issue>",
                                                "Post a comment on a Forgejo issue or PR");
  comment->longHelp = forge::kCommentLong;
  // The lower bound of 1 is what issueTarget relies on when it takes the last argument as the
  // issue.
  comment->args = cli::ArgRule::range(1, 2);
  forge::addHostAndRepoFlags(comment->flags());
  comment->flags().addString("body", "", "comment body text");
  comment->flags().addBool("stdin", false, "read comment body from stdin");
  comment->run = [](cli::Context& ctx) {
    forge::runComment({.host = ctx.getString("host"),
                       .repo = ctx.getString("repo"),
                       .args = ctx.args,
                       .body = ctx.getString("body"),
                       .readStdin = ctx.getBool("stdin")},
                      ctx.deps);
  };
  // Ownership passes to root, so the local pointer is empty from here on.
  root.add(std::move(comment));
}

}  // namespace vorna
