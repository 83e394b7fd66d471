/*
 * Turns `mirror-repo` into one POST that asks the forge to migrate an external repository as a
 * pull mirror. The command's flags and its single argument become MirrorOptions; runMirrorRepo
 * settles the token and the repository name, and forgejoMirrorRepo serializes the request, sends
 * it and reads two fields of the answer. No state outlives a run. Failures travel as exceptions,
 * so the two result lines are written only once the answer has been parsed.
 */
#include "forge/forgejo_mirror.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <utility>

#include "base/deployment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "forge/command_support.h"
#include "forge/forgejo_client.h"
#include "identity/tokens.h"
#include "net/http_call.h"

namespace vorna {
namespace forge {
namespace {

constexpr const char* kMirrorLong =
    "Create a mirrored repository in Forgejo that tracks an external Git URL.\n"
    "\n"
    "Forgejo polls the remote at --mirror-interval and syncs new commits automatically.\n"
    "\n"
    "The mirrored repository can then be added to the code-search service's configuration:\n"
    "add the repository name to the 'repos' list in\n"
    "k8s/configs/environments/sourcebot/main.jsonnet (configmap section), then apply with\n"
    "  bazel run //k8s/configs/environments/sourcebot:sourcebot.apply\n"
    "\n"
    "Examples:\n"
    "  vorna forgejo mirror-repo https://github.com/acme/widget.git --owner lorimand\n"
    "  vorna forgejo mirror-repo https://gitlab.com/acme/tools.git --owner lorimand \\\n"
    "    --name acme-tools --mirror-interval 24h --private";

}  // namespace

// The member names are the forge's own keys, not ours, so renaming a struct field must leave the
// strings alone. The interval goes out as the text the user typed; a malformed one is not caught
// here but left to the forge to judge.
std::string migrateRepoRequestJson(const MigrateRepoRequest& request) {
  return toJson(JsonRecord{{"clone_addr", request.cloneAddr},
                           {"repo_name", request.repoName},
                           {"repo_owner", request.repoOwner},
                           {"mirror", request.mirror},
                           {"mirror_interval", request.mirrorInterval},
                           {"private", request.isPrivate}});
}

MigrateRepoResponse forgejoMirrorRepo(net::HttpDoer& http, std::string_view baseUrl,
                                      std::string_view token, const MigrateRepoRequest& request) {
  // The client is given a base without trailing slashes because it joins the API path on itself;
  // callers may pass either form.
  const ForgejoClient forge(http, std::string(withoutTrailingSlashes(baseUrl)), std::string(token));
  const net::HttpRequest migrate =
      forge.newPostRequest("repos/migrate", migrateRepoRequestJson(request));
  const net::HttpResponse response = forge.send(migrate);
  // Must come before checkStatus, which would otherwise turn 409 into the general "Forgejo
  // returned HTTP ..." message.
  if (response.status == 409) throw Error("repository already exists on Forgejo");
  net::checkStatus(kForgejoStatus, migrate, response);
  // Covers the parsing alone, so the "parsing response" prefix is not put on transport or status
  // errors thrown above.
  try {
    const JsonMap answer = parseJson(response.body);
    return {jsonStringField(answer, "full_name"), jsonStringField(answer, "html_url")};
  } catch (const Error& e) {
    throw wrap("parsing response", e);
  }
}

std::string repoNameFromUrl(std::string_view remoteUrl) {
  if (remoteUrl.size() >= 4 && remoteUrl.ends_with(".git")) remoteUrl.remove_suffix(4);
  const size_t slash = remoteUrl.rfind('/');
  return std::string(slash == std::string_view::npos ? remoteUrl : remoteUrl.substr(slash + 1));
}

void runMirrorRepo(const MirrorOptions& options, cli::Deps& deps) {
  // Resolved first, so a bad host or a missing token is reported ahead of a missing --owner. All
  // three stop the run before a client is made.
  const std::string token = resolveToken(forgeHostName(options.host), deps.env);
  const std::string name = options.name.empty() ? repoNameFromUrl(options.remoteUrl) : options.name;
  if (options.owner.empty()) throw Error("--owner is required");
  // Kept in a local for the whole call, since forgejoMirrorRepo borrows the client by reference.
  const auto http = deps.http.client(kMirrorTimeout);
  const MigrateRepoResponse mirrored = forgejoMirrorRepo(*http, forgeBaseUrl(options.host), token,
                                                         {.cloneAddr = options.remoteUrl,
                                                          .repoName = name,
                                                          .repoOwner = options.owner,
                                                          .mirror = true,
                                                          .mirrorInterval = options.mirrorInterval,
                                                          .isPrivate = options.isPrivate});
  // The address is text from the remote answer, so it passes through terminalSafe before reaching
  // the user's terminal.
  deps.out << fmt::format("Mirrored: {}\n", terminalSafe(mirrored.htmlUrl))
           << fmt::format("Add to sourcebot configmap: {}\n", quote("lorimand/" + name));
}

}  // namespace forge

void registerForgejoMirrorCommands(cli::Command& forgejo) {
  auto mirror = std::make_unique<cli::Command>(
      "mirror-repo <remote-url>", "Create a live Forgejo mirror of an external repository");
  mirror->longHelp = forge::kMirrorLong;
  // Guarantees the one argument that the run handler reads with `args.at(0)`.
  mirror->args = cli::ArgRule::exact(1);
  cli::FlagSet& flags = mirror->flags();
  // Supplies the default interval, so the flag and the struct cannot drift apart: changing
  // "8h0m0s" in MirrorOptions changes both.
  const forge::MirrorOptions defaults;
  flags.addString("host", deployment().forgeHost, "Forgejo hostname");
  // Registered with an empty default; the "required" in its help is enforced by runMirrorRepo, not
  // by the flag set.
  flags.addString("owner", "", "Forgejo owner for the new repo (required)");
  flags.addString("name", "", "Repo name on Forgejo (default: inferred from URL)");
  flags.addBool("private", false, "Make the mirrored repo private");
  flags.addString("mirror-interval", defaults.mirrorInterval, "How often to sync from the remote");
  // Captures nothing, because it runs after this function has returned and its locals are gone.
  // The flag names are looked up as strings, so each must match a registration above, and the
  // designated initializers must keep the member order of MirrorOptions.
  mirror->run = [](cli::Context& ctx) {
    forge::runMirrorRepo({.host = ctx.getString("host"),
                          .remoteUrl = ctx.args.at(0),
                          .owner = ctx.getString("owner"),
                          .name = ctx.getString("name"),
                          .isPrivate = ctx.getBool("private"),
                          .mirrorInterval = ctx.getString("mirror-interval")},
                         ctx.deps);
  };
  // Last, because ownership moves to the group and `mirror` is null afterwards.
  forgejo.add(std::move(mirror));
}

}  // namespace vorna
