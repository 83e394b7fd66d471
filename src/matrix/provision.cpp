#include "matrix/provision.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <memory>
#include <ostream>
#include <utility>

#include "base/deployment.h"
#include "base/json.h"
#include "base/package_values.h"
#include "base/quote.h"
#include "base/text.h"
#include "cluster/kubectl.h"
#include "identity/credentials.h"
#include "identity/slot_username.h"

namespace vorna::matrix {
namespace {

constexpr const char* kMasDeployment = "deployment/matrix-matrix-authentication-service";
// Written in place of a token inside the tool output that an error text carries.
constexpr const char* kMaskedToken = "[redacted token]";

// "<context>: <failure>" with the tool's trimmed output on the lines below.
Error toolFailure(const std::string& context, const Error& failure, std::string_view output) {
  return Error(context + ": " + failure.what() + "\n" + std::string(trimSpace(output)),
               std::make_shared<const Error>(failure));
}

std::string upperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The agent with its first byte upper-cased: "claude" -> "Claude".
std::string agentTitle(std::string_view agent) {
  return upperAscii(agent.substr(0, 1)) + std::string(agent.substr(1));
}

// One run's provisioning of accounts, one after the other.
class Provisioner {
 public:
  Provisioner(const MatrixProvisionOptions& options, cli::Deps& deps)
      : options_(options), deps_(deps), domain_(homeserverDomain(options.homeserver)) {}

  void provision(const std::string& key, const std::string& username,
                 const std::string& displayName) {
    const std::string mxid = "@" + username + ":" + domain_;
    bool created = false;
    try {
      created = masRegisterUser(deps_.processes, options_.kubeNamespace, username, displayName);
    } catch (const std::exception& e) {
      throw wrap("register " + quote(username), e);
    }
    std::string token;
    try {
      token = masIssueToken(deps_.processes, options_.kubeNamespace, username);
    } catch (const std::exception& e) {
      throw wrap("issue token for " + quote(username), e);
    }
    results_.push_back({key, username, mxid, token, created});
    if (!options_.save) return;
    try {
      if (const auto loose =
              saveSlotCredentials(key, {.matrixToken = token, .matrixMxid = mxid}, deps_.env)) {
        deps_.err << tightenedNote(credentialsPath(deps_.env), *loose);
      }
      results_.back().saved = true;
    } catch (const std::exception& e) {
      deps_.err << fmt::format("warning: could not save credentials for {}: {}\n", key, e.what());
    }
  }

  const std::vector<ProvisionResult>& results() const { return results_; }

 private:
  const MatrixProvisionOptions& options_;
  cli::Deps& deps_;
  std::string domain_;
  std::vector<ProvisionResult> results_;
};

}  // namespace

MasOutput masExec(sys::ProcessRunner& processes, std::string_view kubeNamespace,
                  const std::vector<std::string>& toolArgs) {
  std::vector<std::string> args = {
      "exec", "-n", std::string(kubeNamespace), kMasDeployment, "--", "mas-cli", "manage"};
  args.insert(args.end(), toolArgs.begin(), toolArgs.end());
  try {
    sys::ProcessResult result = cluster::runKubectl(
        processes, {std::move(args), std::nullopt, cluster::KubectlOutput::kCombined});
    MasOutput output{std::move(result.out), std::nullopt};
    if (!result.status.success()) output.failure = Error(result.status.describe());
    return output;
  } catch (const Error& e) {
    return {"", e};
  }
}

bool masRegisterUser(sys::ProcessRunner& processes, std::string_view kubeNamespace,
                     std::string_view username, std::string_view displayName) {
  const MasOutput output = masExec(processes, kubeNamespace,
                                   {"register-user", "--yes", "--no-admin", "--display-name",
                                    std::string(displayName), std::string(username)});
  if (!output.failure) return true;
  if (output.text.find("User already exists") != std::string::npos) return false;
  throw toolFailure("register-user " + quote(username), *output.failure, output.text);
}

std::string masIssueToken(sys::ProcessRunner& processes, std::string_view kubeNamespace,
                          std::string_view username) {
  MasOutput output =
      masExec(processes, kubeNamespace, {"issue-compatibility-token", std::string(username)});
  const std::string context = "issue-compatibility-token " + quote(username);
  const re2::RE2& pattern = packageValues().compatibilityTokenPattern;
  if (output.failure) {
    // A token issued before the failure must not end up in an error text.
    re2::RE2::GlobalReplace(&output.text, pattern, kMaskedToken);
    throw toolFailure(context, *output.failure, output.text);
  }
  re2::StringPiece token;
  if (!pattern.Match(output.text, 0, output.text.size(), re2::RE2::UNANCHORED, &token, 1)) {
    throw Error(context + ": no mct_ token found in output:\n" +
                std::string(trimSpace(output.text)));
  }
  return std::string(token);
}

std::string homeserverDomain(std::string_view homeserver) {
  if (homeserver.starts_with("https://")) homeserver.remove_prefix(8);
  if (homeserver.starts_with("http://")) homeserver.remove_prefix(7);
  return std::string(homeserver);
}

std::string slotDisplayName(std::string_view agentTitle, std::string_view operatorName,
                            std::string_view slotName) {
  const std::optional<std::string> number = slotNumber(slotName);
  if (!operatorName.empty() && number) {
    return fmt::format("{} {}-{}", agentTitle, upperAscii(operatorName), *number);
  }
  return fmt::format("{} ({})", agentTitle, slotName);
}

constexpr const char* kSavedToken = "******** (saved)";

std::string renderProvisionResults(const std::vector<ProvisionResult>& results,
                                   std::string_view format) {
  if (format == "json") {
    JsonRecord list = JsonRecord::array();
    for (const ProvisionResult& r : results) {
      JsonRecord entry = JsonRecord::object();
      entry["slot"] = r.slot;
      entry["username"] = r.username;
      entry["mxid"] = r.mxid;
      entry["token"] = r.token;
      entry["created"] = r.created;
      list.push_back(std::move(entry));
    }
    return toJson(list, 2) + "\n";
  }
  const TextTable table({20, 20, 8, 45}, 120);
  std::string out = table.header({"SLOT", "USERNAME", "CREATED", "MXID", "TOKEN"});
  for (const ProvisionResult& r : results) {
    // A saved token is not shown again on a screen; an unsaved one is, or it would be lost.
    out += table.row(
        {r.slot, r.username, r.created ? "yes" : "no", r.mxid, r.saved ? kSavedToken : r.token});
  }
  return out;
}

void runMatrixProvision(const MatrixProvisionOptions& options, cli::Deps& deps) {
  if (options.slots.empty() && !options.dispatcher) {
    throw Error("at least one --slot or --dispatcher is required");
  }
  if (options.dispatcher && options.operatorName.empty()) {
    throw Error("--dispatcher requires --operator");
  }
  if (options.agent.empty()) throw Error("--agent must not be empty");
  const std::string title = agentTitle(options.agent);
  Provisioner provisioner(options, deps);
  for (const std::string& slot : options.slots) {
    try {
      provisioner.provision(slot, slotUsername(options.agent, options.operatorName, slot),
                            slotDisplayName(title, options.operatorName, slot));
    } catch (const std::exception& e) {
      throw wrap("slot " + slot, e);
    }
  }
  if (options.dispatcher) {
    try {
      provisioner.provision(
          kDispatcherCredentialsKey,
          fmt::format("{}-{}-dispatcher", options.agent, options.operatorName),
          fmt::format("{} {} Dispatcher", title, upperAscii(options.operatorName)));
    } catch (const std::exception& e) {
      throw wrap("dispatcher", e);
    }
  }
  deps.out << renderProvisionResults(provisioner.results(), options.format);
}

namespace {

constexpr const char* kProvisionLong =
    "Create a Matrix user for each named slot via mas-cli in the MAS pod and issue a new\n"
    "compatibility access token for each.\n"
    "\n"
    "With --operator, slot user names follow the pattern <agent>-<operator>-<N> (slot\n"
    "vorna-slot-1 with agent claude and operator kmr gets claude-kmr-1); without it they fall\n"
    "back to <slot>-bot.\n"
    "\n"
    "--dispatcher also provisions <agent>-<operator>-dispatcher, whose token is saved under\n"
    "the key \"vorna-dispatcher\" and is discovered by 'vorna dispatcher run'.\n"
    "\n"
    "Existing users are left untouched; only a new token is issued. --save writes the tokens\n"
    "to ~/.config/vorna/credentials.json so that other subcommands find them.\n"
    "\n"
    "Requires kubectl access with exec permission on the Matrix namespace.\n"
    "\n"
    "Examples:\n"
    "  vorna matrix provision --operator kmr --slot vorna-slot-1 --slot vorna-slot-2 \\\n"
    "    --slot vorna-slot-3 --slot vorna-slot-4 --dispatcher --save\n"
    "  vorna matrix provision --operator kmr --slot vorna-slot-1 --format json";

}  // namespace
}  // namespace vorna::matrix

namespace vorna {

void registerMatrixProvisionCommands(cli::Command& root) {
  auto group =
      std::make_unique<cli::Command>("matrix", "Manage Matrix resources (users, tokens, etc.)");
  auto provision = std::make_unique<cli::Command>(
      "provision", "Declaratively provision per-slot Matrix accounts and access tokens");
  provision->longHelp = matrix::kProvisionLong;
  cli::FlagSet& flags = provision->flags();
  const matrix::MatrixProvisionOptions defaults;
  flags.addString("namespace", defaults.kubeNamespace,
                  "Kubernetes namespace where the MAS pod runs");
  flags.addString("homeserver", deployment().homeserverDomain,
                  "Matrix homeserver domain (used to construct MXIDs)");
  flags.addStringArray("slot", {}, "Slot name to provision (repeatable, e.g. vorna-slot-1)");
  flags.addString("agent", defaults.agent,
                  "Agent model prefix for username derivation (e.g. claude → claude-kmr-N, qwen "
                  "→ qwen-kmr-N)");
  flags.addString("operator", "",
                  "Operator prefix for username derivation (e.g. kmr → <agent>-kmr-N)");
  flags.addBool("dispatcher", false,
                "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), "
                "saved as vorna-dispatcher");
  flags.addString("format", defaults.format, "Output format: table, json");
  flags.addBool("save", false, "Save tokens to ~/.config/vorna/credentials.json");
  provision->run = [](cli::Context& ctx) {
    matrix::runMatrixProvision({.kubeNamespace = ctx.getString("namespace"),
                                .homeserver = ctx.getString("homeserver"),
                                .slots = ctx.getStringArray("slot"),
                                .agent = ctx.getString("agent"),
                                .operatorName = ctx.getString("operator"),
                                .dispatcher = ctx.getBool("dispatcher"),
                                .format = ctx.getString("format"),
                                .save = ctx.getBool("save")},
                               ctx.deps);
  };
  group->add(std::move(provision));
  root.add(std::move(group));
}

}  // namespace vorna
