/*
 * Builds four subcommands that each make a single request, two to the relay and two to the
 * dispatcher, and then print one line. A command's run callback turns parsed flags into a plain
 * options struct and passes it to a runAgent function, which needs no flag parser and can be
 * called directly. These functions check their input before they create an HTTP client, and print
 * only after the request has succeeded. Failures leave as Error, mostly wrapped with the step that
 * failed.
 */
#include "agent/one_shot_commands.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>

#include "base/error.h"
#include "base/quote.h"
#include "dispatcher/dispatcher_client.h"
#include "events/relay.h"
#include "identity/dispatch_secret.h"
#include "identity/slot.h"
#include "net/http_call.h"

namespace vorna {
namespace {

// Serves as the default of --dispatcher-url for both dispatcher commands; the examples in the two
// long help texts spell the address out separately.
constexpr const char* kDefaultDispatcherUrl = "http://127.0.0.1:18081";

constexpr const char* kDoneLong =
    "Marks this slot as free in the dispatcher, making it available for the next assignment.\n"
    "\n"
    "The slot name is detected from the current worktree path. Call this when the agent has\n"
    "finished its assigned work.\n"
    "\n"
    "Examples:\n"
    "  vorna agent done\n"
    "  vorna agent done --dispatcher-url http://127.0.0.1:18081";

constexpr const char* kOpenedPrLong =
    "Records the number of the pull request this slot opened, so that follow-up /claude\n"
    "comments on that pull request are routed back to this slot rather than to an arbitrary\n"
    "free slot.\n"
    "\n"
    "Call this immediately after creating the pull request (with `tea pr create` or\n"
    "`vorna pr create`).\n"
    "\n"
    "Examples:\n"
    "  vorna agent opened-pr 180\n"
    "  vorna agent opened-pr 180 --dispatcher-url http://127.0.0.1:18081";

// An explicit slot wins and skips detection entirely. When detection fails, the wrapped error
// names --slot, so the user learns of the way round it.
std::string slotName(const DispatcherNoticeOptions& options, const SlotEnvironment& env) {
  if (!options.slot.empty()) return options.slot;
  try {
    return currentSlotInfo(env).name;
  } catch (const Error& e) {
    throw wrap("--slot not set and could not auto-detect from path", e);
  }
}

// A decimal integer as typed ("+7" and "007" included); nullopt when it is not one.
std::optional<int64_t> parseInteger(std::string_view text) {
  std::string copy(text);
  // strtoll would skip leading white space by itself, so " 7" has to be refused here. Empty text
  // is refused too, since strtoll reports no error for it and the end check below would pass.
  if (copy.empty() || copy.find_first_of(" \t\n\v\f\r") != std::string::npos) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(copy.c_str(), &end, 10);
  // The whole text must be consumed: "12x" stops after two of three characters and is refused, and
  // a lone "+" converts nothing, which leaves `end` at the start.
  if (errno != 0 || end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

void addDispatcherFlags(cli::FlagSet& flags) {
  flags.addString("slot", "", "slot name (default: auto-detected from worktree path)");
  flags.addString("dispatcher-url", kDefaultDispatcherUrl, "dispatcher base URL");
}

DispatcherNoticeOptions readDispatcherFlags(const cli::Context& ctx) {
  // dispatchSecretFile keeps its default because addDispatcherFlags declares no flag for it. Both
  // names read here must stay declared there.
  return {.slot = ctx.getString("slot"), .dispatcherUrl = ctx.getString("dispatcher-url")};
}

std::unique_ptr<cli::Command> relayCommand(RelayAction action) {
  auto command = action == RelayAction::Register
                     ? std::make_unique<cli::Command>(
                           "register", "Register a wakeup URL with the relay (one-shot)")
                     : std::make_unique<cli::Command>(
                           "deregister", "Deregister a wakeup URL from the relay (one-shot)");
  addRelayFlags(command->flags());
  // `action` is captured by value because the callback runs after this function has returned.
  command->run = [action](cli::Context& ctx) {
    runAgentRelayCall(action, readRelayFlags(ctx), ctx.deps);
  };
  return command;
}

}  // namespace

void runAgentRelayCall(RelayAction action, const RelayFlagValues& flags, cli::Deps& deps) {
  const bool registering = action == RelayAction::Register;
  // Issue 0 stands for "not given", so a registration needs a non-zero issue or a branch; with
  // both present, both are sent.
  if (flags.issue == 0 && flags.branch.empty()) {
    throw Error("one of --issue or --branch is required");
  }
  if (flags.url.empty()) {
    throw Error(registering ? "--url is required for register"
                            : "--url is required for deregister");
  }
  AgentRegistration registration{
      .repo = flags.repo, .issue = flags.issue, .branch = flags.branch, .url = flags.url};
  // Relay calls have no time-out and stay within the relay's origin.
  const auto http = deps.http.client(std::nullopt, net::Redirects::kSameOrigin);
  // Only the call itself is wrapped. The flag errors above reach the user without the
  // "registering" or "deregistering" context.
  try {
    RelayClient(*http, flags.relay).relayCall(registering ? "POST" : "DELETE", registration);
  } catch (const Error& e) {
    throw wrap(registering ? "registering" : "deregistering", e);
  }
  deps.out << (registering ? "registered" : "deregistered") << ": relay=" << flags.relay
           << " repo=" << flags.repo << " url=" << flags.url << "\n";
}

// The slot and the secret are settled before any request, so a failure in either leaves the
// dispatcher untold. The success line is reached only if notifyDispatcherDone does not throw.
void runAgentDone(const DispatcherNoticeOptions& options, cli::Deps& deps) {
  std::string slot = slotName(options, deps.env);
  const std::string secret = loadDispatchSecret(options.dispatchSecretFile, deps.env);
  const auto http = deps.http.client(std::nullopt, net::Redirects::kSameOrigin);
  try {
    dispatcher::DispatcherClient(*http, options.dispatcherUrl, secret).notifyDispatcherDone(slot);
  } catch (const Error& e) {
    throw wrap("notifying dispatcher", e);
  }
  deps.out << "slot " << slot << " marked free\n";
}

void runAgentOpenedPr(const DispatcherNoticeOptions& options, std::string_view pr,
                      cli::Deps& deps) {
  // Runs before the number is checked, so when both the slot and the argument are bad, the slot's
  // error is the one reported.
  std::string slot = slotName(options, deps.env);
  std::optional<int64_t> number = parseInteger(pr);
  // parseInteger accepts signs, so zero and negative numbers are turned away here: "007" passes as
  // 7, while "0" and "-3" fail. The message quotes the argument as typed, not the parsed value.
  if (!number || *number < 1) throw Error("pr must be a positive integer, got " + quote(pr));
  const std::string secret = loadDispatchSecret(options.dispatchSecretFile, deps.env);

  const auto http = deps.http.client(std::nullopt, net::Redirects::kSameOrigin);
  // Declared outside the try block so that the status check can follow it, beyond the reach of the
  // catch.
  net::HttpResponse response;
  try {
    response = dispatcher::DispatcherClient(*http, options.dispatcherUrl, secret)
                   .postOpenedPr(slot, *number);
  } catch (const Error& e) {
    throw wrap("notifying dispatcher", e);
  }
  // Unlike `done`, a refusal is reported without the "notifying dispatcher" context.
  net::checkStatus(dispatcher::kSlotNoticeStatus, response);
  deps.out << "slot " << slot << " recorded opened PR #" << *number << "\n";
}

void registerAgentOneShotCommands(cli::Command& agent) {
  agent.add(relayCommand(RelayAction::Register));
  agent.add(relayCommand(RelayAction::Deregister));

  auto done = std::make_unique<cli::Command>(
      "done", "Signal the dispatcher that this slot has finished its assigned work");
  done->longHelp = kDoneLong;
  addDispatcherFlags(done->flags());
  done->run = [](cli::Context& ctx) { runAgentDone(readDispatcherFlags(ctx), ctx.deps); };
  agent.add(std::move(done));

  auto openedPr = std::make_unique<cli::Command>(
      "opened-pr <pr>", "Tell the dispatcher which PR this slot just opened");
  openedPr->longHelp = kOpenedPrLong;
  // The run callback below reads ctx.args[0] without a check of its own and relies on this rule
  // for exactly one argument.
  openedPr->args = cli::ArgRule::exact(1);
  addDispatcherFlags(openedPr->flags());
  openedPr->run = [](cli::Context& ctx) {
    runAgentOpenedPr(readDispatcherFlags(ctx), ctx.args[0], ctx.deps);
  };
  agent.add(std::move(openedPr));
}

}  // namespace vorna
