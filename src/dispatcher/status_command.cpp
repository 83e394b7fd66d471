/*
 * Implements the status subcommand: it fetches /status.json from a dispatcher, checks that the
 * answer decodes, and prints it. newStatusCommand declares the flags and passes their values to
 * runDispatcherStatus, which does the work and reports failures by throwing.
 */
#include "dispatcher/status_command.h"

#include <chrono>
#include <ostream>

#include "base/error.h"
#include "base/text.h"
#include "dispatcher/status_view.h"
#include "net/http_call.h"

namespace vorna::dispatcher {
namespace {

constexpr std::chrono::seconds kStatusTimeout{10};

constexpr const char* kStatusLong =
    "Show what a running dispatcher is doing: every slot (free or busy, its work, how long it\n"
    "has been busy, its opened pull request, whether its listener answers), the queue in\n"
    "order, and the latest routing decisions with their reasons.\n"
    "\n"
    "The same facts are on the dispatcher's status page, at its base URL in a browser.\n"
    "\n"
    "Examples:\n"
    "  vorna dispatcher status\n"
    "  vorna dispatcher status --url http://10.0.0.5:18081 --json";

}  // namespace

void runDispatcherStatus(const DispatcherStatusOptions& options, cli::Deps& deps) {
  std::string base(options.url);
  while (base.ends_with('/')) base.pop_back();
  auto http = deps.http.client(kStatusTimeout, net::Redirects::kSameOrigin);
  net::HttpRequest request;
  request.url = base + "/status.json";
  request.headers = {{"Accept", "application/json"}};
  net::HttpResponse response;
  try {
    response = net::sendChecked(*http, request, {.who = "dispatcher", .limit = 300});
  } catch (const Error& e) {
    // Names the address that was asked. Decoding happens outside this try, so a malformed answer
    // is reported as "parsing status: ..." without this prefix.
    throw wrap("reading status from dispatcher at " + base, e);
  }
  // Decoded even for --json, so a body that is not a status fails before anything is printed.
  const StatusView view = decodeStatusView(response.body);
  if (options.json) {
    // The server ends its body with a newline; trimming first leaves exactly one in the output.
    deps.out << trimSpace(response.body) << "\n";
    return;
  }
  renderStatusTable(view, deps.out);
}

std::unique_ptr<cli::Command> newStatusCommand() {
  auto status = std::make_unique<cli::Command>(
      "status", "Show the slots, queue and latest decisions of a dispatcher");
  status->longHelp = kStatusLong;
  status->args = cli::ArgRule::none();
  status->flags().addString("url", "http://127.0.0.1:18081", "dispatcher base URL");
  status->flags().addBool("json", false, "print the status as JSON");
  status->run = [](cli::Context& ctx) {
    runDispatcherStatus({.url = ctx.getString("url"), .json = ctx.getBool("json")}, ctx.deps);
  };
  return status;
}

}  // namespace vorna::dispatcher
