/*
 * Provisions bot accounts on the forge slot by slot: look up, create if missing, set a fresh
 * password, trade it for an API token, then grant repository access. runProvision makes the checks
 * that need no forge first, then runs provisionSlot for the slots in the order given and collects
 * the results. With `save`, a slot's credentials are stored as soon as it is done, while printing
 * waits until all slots have succeeded. Errors inside a slot are wrapped with the step they came
 * from and end the run.
 */
#include "forge/forgejo_provision.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>
#include <utility>

#include "base/deployment.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/text.h"
#include "forge/bot_password.h"
#include "forge/command_support.h"
#include "forge/forgejo_admin_client.h"
#include "identity/credentials.h"
#include "identity/slot_username.h"
#include "identity/tokens.h"

namespace vorna {
namespace forge {
namespace {

// A repository to open to the bots. The name may itself hold slashes: "own/b/c" becomes owner
// "own" and name "b/c".
struct RepoGrant {
  std::string owner;
  std::string name;
};

// Every --repo value, split at its first "/" (further slashes stay in the name).
std::vector<RepoGrant> parseRepos(const std::vector<std::string>& repos) {
  std::vector<RepoGrant> grants;
  for (const std::string& repo : repos) {
    const size_t slash = repo.find('/');
    if (slash == std::string::npos) {
      // One bad value rejects the whole list. As the list is parsed before the first request, no
      // account has been touched by then.
      throw Error(fmt::format("--repo {} must be in owner/repo format", quote(repo)));
    }
    grants.push_back({repo.substr(0, slash), repo.substr(slash + 1)});
  }
  return grants;
}

// Picks the admin token from the first source that is set: the flag, the file, then whatever
// resolveToken finds for the host. An empty option counts as not set. Once a file is named there
// is no falling back: an error from reading it leaves this function as it is.
std::string adminToken(const ProvisionOptions& options, const SlotEnvironment& env) {
  if (!options.adminToken.empty()) return options.adminToken;
  if (!options.adminTokenFile.empty()) return readTokenFile(options.adminTokenFile);
  try {
    return resolveToken(forgeHostName(options.host), env);
  } catch (const Error& e) {
    // Rebuilt rather than wrapped, since the hint about the flags has to follow the cause in the
    // text. The original error is still attached as the cause.
    throw Error(fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or "
                            "configure tea)",
                            e.what()),
                std::make_shared<Error>(e));
  }
}

// Runs one step of a slot; its failure becomes "<context>: <cause>".
template <typename Step>
auto step(const std::string& context, Step&& run) {
  // `return run()` also compiles for callbacks that return void, so one template serves both the
  // steps with a result and those without. Catching std::exception gives library errors the same
  // context as our own.
  try {
    return run();
  } catch (const std::exception& e) {
    throw wrap(context, e);
  }
}

// Takes one slot through all its steps. The order matters: the account must exist before its
// password can be set, and the token request logs in with that password. Nothing is rolled back,
// so a failure leaves the earlier steps in effect on the forge.
ProvisionResult provisionSlot(const ForgejoAdminClient& admin, const ProvisionOptions& options,
                              const std::vector<RepoGrant>& grants, const std::string& slot,
                              cli::Deps& deps) {
  const std::string user = slotUsername(options.agent, options.operatorName, slot);
  const std::string quoted = quote(user);
  // Kept beyond the branch below, because its negation is reported as `created`.
  const bool exists =
      step(fmt::format("checking user {}", quoted), [&] { return admin.userExists(user); });
  if (!exists) {
    step(fmt::format("creating user {}", quoted),
         [&] { admin.createUser(user, user + "@" + options.emailDomain, generateBotPassword()); });
  }
  // The account's password is replaced every run, and the new one serves only the token
  // request below: nobody can log in with it afterwards.
  const std::string password = generateBotPassword();
  step(fmt::format("setting password for {}", quoted), [&] { admin.setPassword(user, password); });
  const std::string token = step(fmt::format("generating token for {}", quoted), [&] {
    // The request is made as the bot, with its own password, not with the admin token. The token's
    // name is built from the current time.
    return admin.generateToken(user, password, botTokenName(deps.clock.now()));
  });
  // Repeated on each run for existing accounts too, so a repository added to --repo later reaches
  // bots made earlier.
  for (const RepoGrant& grant : grants) {
    step(fmt::format("granting {} access to {}/{}", quoted, grant.owner, grant.name),
         [&] { admin.addCollaborator(grant.owner, grant.name, user); });
  }
  // Filled by position, and the first three members are all strings: a swapped pair would still
  // compile and would print a token in the wrong column.
  return {slot, user, token, !exists};
}

// Writes the results in one of three forms. The comparison is exact, so "JSON" or a misspelt
// format quietly gives the table instead of an error.
void printResults(const std::vector<ProvisionResult>& results, const std::string& format,
                  std::ostream& out) {
  if (format == "json") {
    // Created as an array explicitly, so that the output is a list even for a single slot.
    JsonRecord list = JsonRecord::array();
    for (const ProvisionResult& r : results) {
      list.push_back(
          {{"Slot", r.slot}, {"Username", r.username}, {"Token", r.token}, {"Created", r.created}});
    }
    out << toJson(list, 2) << "\n";
  } else if (format == "shell") {
    for (const ProvisionResult& r : results) {
      // Each line is itself a command-line option, for example "--slot-token
      // vorna-slot-1=<token>", with no heading around it.
      out << fmt::format("--slot-token {}={}\n", r.slot, r.token);
    }
  } else {
    // Three widths for four columns: the token comes last and needs no padding. 90 is the length
    // of the dashed rule. A slot longer than 20 characters is not cut but pushes the rest of its
    // row to the right.
    const TextTable table({20, 30, 8}, 90);
    out << table.header({"SLOT", "USERNAME", "CREATED", "TOKEN"});
    for (const ProvisionResult& r : results) {
      out << table.row({r.slot, r.username, r.created ? "yes" : "no", r.token});
    }
  }
}

constexpr const char* kProvisionLong =
    "Declaratively provision per-slot Forgejo accounts and API tokens.\n"
    "\n"
    "For each named slot a Forgejo user is created if it does not exist yet, a new API token\n"
    "is generated, and write access to repositories is optionally granted.\n"
    "\n"
    "With --operator, user names follow <agent>-<operator>-<N>: vorna-slot-1 with agent\n"
    "claude and operator kmr becomes claude-kmr-1, vorna-slot-5 with agent qwen becomes\n"
    "qwen-kmr-5. Without --operator they fall back to <slot>-bot (legacy).\n"
    "\n"
    "Existing users are left untouched; only a new token is generated. --repo grants write\n"
    "collaborator access (repeatable). --save writes the tokens to\n"
    "~/.config/vorna/credentials.json so that vorna's subcommands find them.\n"
    "\n"
    "Examples:\n"
    "  vorna forgejo provision --slot vorna-slot-1 --slot vorna-slot-2 --slot vorna-slot-3 \\\n"
    "    --slot vorna-slot-4 --repo lorimand/vorna --save\n"
    "\n"
    "  # Emit lines for shell evaluation\n"
    "  vorna forgejo provision --slot vorna-slot-1 --format shell";

}  // namespace

void runProvision(const ProvisionOptions& options, cli::Deps& deps) {
  if (options.slots.empty()) throw Error("at least one --slot is required");
  forgeHostName(options.host);  // a --host that is not a host name is refused first
  // The token and the repository list are settled before the loop, so a mistake in either costs no
  // request.
  const std::string token = adminToken(options, deps.env);
  // Declared before `admin`, which works through it, and therefore destroyed after it.
  const auto http = deps.http.client(kForgejoTimeout);
  const ForgejoAdminClient admin(*http, forgeBaseUrl(options.host), token);
  const std::vector<RepoGrant> grants = parseRepos(options.repos);

  std::vector<ProvisionResult> results;
  for (const std::string& slot : options.slots) {
    results.push_back(provisionSlot(admin, options, grants, slot, deps));
    // Storing happens inside the loop: if the third slot fails, the first two are already in the
    // credentials file although nothing gets printed.
    if (!options.save) continue;
    // A failed save is only a warning, because the token still reaches the user through
    // printResults. Letting it escape would lose a token that the forge has already issued.
    try {
      if (const auto loose = saveSlotCredentials(
              slot,
              {.forgejoToken = results.back().token, .forgejoUsername = results.back().username},
              deps.env)) {
        // Notes and warnings go to `err`, which keeps `out` parseable for the json and shell
        // forms.
        deps.err << tightenedNote(credentialsPath(deps.env), *loose);
      }
    } catch (const std::exception& e) {
      deps.err << fmt::format("warning: could not save credentials for {}: {}\n", slot, e.what());
    }
  }
  printResults(results, options.format, deps.out);
}

}  // namespace forge

void registerForgejoProvisionCommands(cli::Command& root) {
  auto provision = std::make_unique<cli::Command>(
      "provision", "Declaratively provision per-slot Forgejo accounts and API tokens");
  provision->longHelp = forge::kProvisionLong;
  cli::FlagSet& flags = provision->flags();
  // Source of the "claude" and "table" defaults, so they are written down once, in
  // ProvisionOptions.
  const forge::ProvisionOptions defaults;
  flags.addString("host", deployment().forgeHost, "Forgejo hostname");
  flags.addString("admin-token", "", "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  flags.addString("admin-token-file", "",
                  "File holding the Forgejo admin token (instead of --admin-token, which shows it "
                  "on the command line)");
  // Empty by default; runProvision refuses an empty list, so the flag is in effect required.
  flags.addStringArray("slot", {}, "Slot name to provision (repeatable, e.g. vorna-slot-1)");
  flags.addString("agent", defaults.agent,
                  "Agent model prefix for username derivation (e.g. claude → claude-kmr-N, "
                  "qwen → qwen-kmr-N)");
  flags.addString("operator", "",
                  "Operator prefix for username derivation (e.g. kmr → <agent>-kmr-N)");
  flags.addStringArray("repo", {},
                       "Grant write access to this repo (repeatable, format: owner/repo)");
  flags.addString("email-domain", deployment().mailDomain,
                  "Domain for bot account email addresses");
  flags.addString("format", defaults.format, "Output format: table, shell, json");
  flags.addBool("save", false, "Save tokens to ~/.config/vorna/credentials.json");
  // Runs long after registration and so captures nothing. The initializers must stay in the member
  // order of ProvisionOptions, or the code does not compile.
  provision->run = [](cli::Context& ctx) {
    forge::runProvision({.host = ctx.getString("host"),
                         .adminToken = ctx.getString("admin-token"),
                         .adminTokenFile = ctx.getString("admin-token-file"),
                         .slots = ctx.getStringArray("slot"),
                         .agent = ctx.getString("agent"),
                         .operatorName = ctx.getString("operator"),
                         .repos = ctx.getStringArray("repo"),
                         .emailDomain = ctx.getString("email-domain"),
                         .format = ctx.getString("format"),
                         .save = ctx.getBool("save")},
                        ctx.deps);
  };
  // Looks up the `forgejo` group by name, so that group has to be registered on the root before
  // this call.
  cli::addUnder(root, "forgejo", std::move(provision));
}

}  // namespace vorna
