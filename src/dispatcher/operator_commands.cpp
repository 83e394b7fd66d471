/*
 * Turns the command lines of cancel and free into requests to a running dispatcher and prints the
 * outcome. Each command's run callback reads its flags into OperatorOptions and hands them with
 * its single argument to a runDispatcher function, which builds a client through clientFor(),
 * posts through answered() and words the result from the fields of the JSON reply. Failures leave
 * as exceptions, so nothing is printed unless the dispatcher accepted the request. No state is
 * kept between calls.
 */
#include "dispatcher/operator_commands.h"

#include <fmt/format.h>

#include <charconv>
#include <ostream>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/dispatcher_client.h"
#include "identity/dispatch_secret.h"
#include "net/http_call.h"

namespace vorna::dispatcher {
namespace {

// How a refused operator request reads: "dispatcher returned HTTP %d: %s", reply trimmed.
constexpr net::StatusRule kOperatorStatus{
    .who = "dispatcher", .limit = 300, .text = net::ReplyText::kTrimmed};

constexpr const char* kCancelLong =
    "Cancels the request of one issue or pull request on a running dispatcher: a request that\n"
    "waits in the queue is removed from it; a slot working on it is sent a stop and freed (the\n"
    "queue then drains into it). The issue gets one comment saying an operator cancelled it.\n"
    "\n"
    "The request is signed with the dispatch secret when one is configured (the dispatcher\n"
    "then takes signed requests only); without a secret the dispatcher takes it only from its\n"
    "own machine (loopback).\n"
    "\n"
    "Examples:\n"
    "  vorna dispatcher cancel lorimand/vorna#42\n"
    "  vorna dispatcher cancel lorimand/vorna#42 --url http://10.0.0.5:18081 \\\n"
    "    --dispatch-secret-file ~/.config/vorna/dispatch-secret";

// The behaviour promised here is carried out by HandleOperatorFree: a stop goes out only for a
// busy slot, while the queue drain is asked for in either case. Keep the two in step.
constexpr const char* kFreeLong =
    "Frees one slot of a running dispatcher, as the slot's own \"vorna agent done\" would; a\n"
    "slot that works on something is sent a stop for it first. The queue then drains into it.\n"
    "\n"
    "Signed with the dispatch secret when one is configured; without one the dispatcher takes\n"
    "it only from loopback.\n"
    "\n"
    "Examples:\n"
    "  vorna dispatcher free vorna-slot-3\n"
    "  vorna dispatcher free vorna-slot-3 --url http://10.0.0.5:18081";

DispatcherClient clientFor(const OperatorOptions& options, net::HttpDoer& http,
                           const SlotEnvironment& env) {
  // Trailing slashes are all dropped, so a base ending in "//" loses both and a path can be
  // appended to it.
  std::string base = options.url;
  while (base.ends_with('/')) base.pop_back();
  return DispatcherClient(http, base, loadDispatchSecret(options.dispatchSecretFile, env));
}

// The reply's object, checked; a transport failure as "posting to dispatcher: ...".
JsonMap answered(const std::function<net::HttpResponse()>& call) {
  net::HttpResponse response;
  // Only the call itself sits in this try. The status check comes after it, so a refusal by a
  // dispatcher that did answer is not reported as a failure to post.
  try {
    response = call();
  } catch (const Error& e) {
    throw wrap("posting to dispatcher", e);
  }
  net::checkStatus(kOperatorStatus, response);
  // Catches std::exception and not just Error, so whatever goes wrong while reading the body gets
  // the same prefix.
  try {
    JsonMap value = parseJson(response.body);
    if (!value.is_object()) throw Error("not a JSON object");
    return value;
  } catch (const std::exception& e) {
    throw wrap("reading the dispatcher's answer", e);
  }
}

void addOperatorFlags(cli::Command& command) {
  // The default equals that of OperatorOptions::url; change both together. operatorOptions() reads
  // these flags back by name, so a renamed flag has to be renamed there too.
  command.flags().addString("url", "http://127.0.0.1:18081", "dispatcher base URL");
  command.flags().addString("dispatch-secret-file", "",
                            "file holding the dispatch secret to sign the request with (or set "
                            "VORNA_DISPATCH_SECRET_FILE)");
}

OperatorOptions operatorOptions(cli::Context& ctx) {
  return {.url = ctx.getString("url"), .dispatchSecretFile = ctx.getString("dispatch-secret-file")};
}

}  // namespace

// Splits at the last '#': "lorimand/vorna#42" has it at index 14, giving the repository
// "lorimand/vorna" and the number 42.
IssueReference parseIssueReference(const std::string& text) {
  const auto invalid = [&] {
    return Error(fmt::format("invalid issue reference {}: expected owner/repo#N", quote(text)));
  };
  const size_t hash = text.rfind('#');
  if (hash == std::string::npos) throw invalid();
  IssueReference ref{text.substr(0, hash), 0};
  const std::string_view number = std::string_view(text).substr(hash + 1);
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), ref.issue);
  // from_chars stops at the first character that is no digit, so "42x" is caught by the end check.
  // A number too large for int64_t sets the error, and "-1" parses but fails the range check.
  if (number.empty() || error != std::errc() || end != number.data() + number.size() ||
      ref.issue < 1 || !isPlainRepo(ref.repo)) {
    throw invalid();
  }
  return ref;
}

void runDispatcherCancel(const OperatorOptions& options, const std::string& reference,
                         cli::Deps& deps) {
  // Parsed first, so a malformed reference fails before the secret is loaded or a request is made.
  const IssueReference ref = parseIssueReference(reference);
  // Declared before the dispatcher client, which is built on it, and so destroyed after it.
  const auto http = deps.http.client(std::nullopt, net::Redirects::kSameOrigin);
  const DispatcherClient dispatcher = clientFor(options, *http, deps.env);
  const JsonMap reply = answered([&] { return dispatcher.postCancel(ref.repo, ref.issue); });
  // HandleOperatorCancel names a slot only when it stopped one; for a request dropped from the
  // queue it sends "queued" instead, so an empty name here means the queue.
  const std::string slot = jsonStringField(reply, "slot");
  deps.out << terminalSafe(fmt::format("cancelled {}#{}: {}", ref.repo, ref.issue,
                                       slot.empty() ? std::string("removed from the queue")
                                                    : "slot " + slot + " stopped and freed"))
           << "\n";
}

void runDispatcherFree(const OperatorOptions& options, const std::string& slot, cli::Deps& deps) {
  if (slot.empty()) throw Error("a slot name is required");
  const auto http = deps.http.client(std::nullopt, net::Redirects::kSameOrigin);
  const DispatcherClient dispatcher = clientFor(options, *http, deps.env);
  const JsonMap reply = answered([&] { return dispatcher.postFree(slot); });
  // Empty when the slot had nothing to stop. Otherwise it is "owner/repo#N" or "chat work", put
  // into the sentence as it comes.
  const std::string stopped = jsonStringField(reply, "stopped");
  deps.out << terminalSafe(fmt::format("freed slot {}{}", slot,
                                       stopped.empty() ? std::string(" (it was free)")
                                                       : " (stopped its work on " + stopped + ")"))
           << "\n";
}

std::unique_ptr<cli::Command> newCancelCommand() {
  auto cancel = std::make_unique<cli::Command>(
      "cancel", "Cancel the request of an issue: drop it from the queue or stop its slot");
  cancel->longHelp = kCancelLong;
  // Exactly one argument is what makes reading ctx.args[0] in the callback valid.
  cancel->args = cli::ArgRule::exact(1);
  addOperatorFlags(*cancel);
  cancel->run = [](cli::Context& ctx) {
    runDispatcherCancel(operatorOptions(ctx), ctx.args[0], ctx.deps);
  };
  return cancel;
}

std::unique_ptr<cli::Command> newFreeCommand() {
  auto free = std::make_unique<cli::Command>(
      "free", "Free a slot of the dispatcher, sending it a stop when it works on something");
  free->longHelp = kFreeLong;
  free->args = cli::ArgRule::exact(1);
  addOperatorFlags(*free);
  free->run = [](cli::Context& ctx) {
    runDispatcherFree(operatorOptions(ctx), ctx.args[0], ctx.deps);
  };
  return free;
}

}  // namespace vorna::dispatcher
