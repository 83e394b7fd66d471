/*
 * Builds the pause and resume commands, which both end in one routine that POSTs the switch to a
 * running dispatcher and checks its JSON answer. Each run lambda copies its flags into
 * RoutingSwitchOptions; the pause field then picks the endpoint, the wording and the state the
 * answer must report. Failures leave as exceptions before anything is printed, while a switch that
 * took effect but was not saved only adds a warning on the error stream.
 */
#include "dispatcher/routing_switch_command.h"

#include <fmt/format.h>

#include <chrono>
#include <ostream>

#include "base/error.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "dispatcher/acknowledgements.h"
#include "dispatcher/dispatcher_client.h"
#include "identity/dispatch_secret.h"
#include "net/http_call.h"

namespace vorna::dispatcher {
namespace {

constexpr std::chrono::seconds kSwitchTimeout{10};

constexpr const char* kPauseLong =
    "Pause routing on a running dispatcher, for example while the agents' shared account is\n"
    "throttled. While paused, every new request is queued and acknowledged with a comment\n"
    "saying that routing is paused (with the reason, when one is given); no queued request is\n"
    "handed out and no new work starts. Follow-ups to work a slot already has, stops and\n"
    "broadcasts still reach the slots. The pause is kept in the dispatcher's store (beside its\n"
    "state file), so a restart stays paused; the status page, dispatcher status and /metrics\n"
    "show it.\n"
    "\n"
    "The request is signed with the dispatch secret when one is configured. A dispatcher with\n"
    "a secret takes it signed, or unsigned from its own machine; one without a secret takes it\n"
    "only from its own machine.\n"
    "\n"
    "Examples:\n"
    "  vorna dispatcher pause --reason \"shared account throttled until 14:00\"\n"
    "  vorna dispatcher pause --url http://10.0.0.5:18081 --dispatch-secret-file "
    "~/.config/vorna/dispatch-secret";

constexpr const char* kResumeLong =
    "Resume routing on a paused dispatcher: the requests that waited are handed out to the free\n"
    "slots at once, oldest first (or as --fair-drain orders them), and new requests are routed\n"
    "as usual. Resuming a dispatcher that is not paused changes nothing.\n"
    "\n"
    "Examples:\n"
    "  vorna dispatcher resume\n"
    "  vorna dispatcher resume --url http://10.0.0.5:18081";

// The URL default repeats the one in RoutingSwitchOptions, which callers that bypass the command
// line get, so the two must change together.
void addFlags(cli::Command& command) {
  command.args = cli::ArgRule::none();
  command.flags().addString("url", "http://127.0.0.1:18081", "dispatcher base URL");
  command.flags().addString("dispatch-secret-file", "",
                            "file holding the dispatch secret to sign the request with (or set "
                            "VORNA_DISPATCH_SECRET_FILE)");
}

}  // namespace

void runRoutingSwitch(const RoutingSwitchOptions& options, cli::Deps& deps) {
  const std::string secret = loadDispatchSecret(options.dispatchSecretFile, deps.env);
  std::string base(options.url);
  while (base.ends_with('/')) base.pop_back();
  const auto http = deps.http.client(kSwitchTimeout, net::Redirects::kSameOrigin);
  const DispatcherClient dispatcher(*http, base, secret);
  const char* doing = options.pause ? "pausing routing" : "resuming routing";
  net::HttpResponse response;
  try {
    // The reason travels only with a pause; on a resume options.reason is ignored.
    response = options.pause ? dispatcher.postPause(options.reason) : dispatcher.postResume();
  } catch (const Error& e) {
    throw wrap(fmt::format("{} at {}", doing, base), e);
  }
  // Checked before parsing, because a refusal can carry plain text instead of JSON, and outside
  // the try blocks so that its message keeps its own wording.
  net::checkStatus(kBroadcastStatus, response);
  bool paused = false;
  bool saved = false;
  std::size_t waiting = 0;
  try {
    const JsonMap answer = parseJson(response.body);
    paused = jsonBoolField(answer, "paused");
    saved = jsonBoolField(answer, "saved");
    // The clamp comes before the cast: a queue length of -1 would otherwise turn into a huge
    // unsigned count.
    waiting = static_cast<std::size_t>(std::max<int64_t>(jsonIntField(answer, "queue_length"), 0));
  } catch (const std::exception& e) {
    throw wrap(fmt::format("{} at {}: reading the dispatcher's answer", doing, base), e);
  }
  // A good status is not enough: success is printed only when the reported state matches the one
  // asked for.
  if (paused != options.pause) {
    throw Error(fmt::format("{} at {}: the dispatcher answered that it is {}", doing, base,
                            paused ? "paused" : "not paused"));
  }
  if (options.pause) {
    deps.out << "routing paused: new requests wait in the queue (" << requests(waiting)
             << " waiting)\n";
  } else {
    deps.out << "routing resumed: " << requests(waiting)
             << " waiting, handed out to the free slots\n";
  }
  // The switch has already taken effect here, so the function still returns normally. The endings
  // differ because a pause that was not stored is lost at a restart, while after a resume that was
  // not stored the earlier pause may come back.
  if (!saved) {
    deps.err << "warning: the dispatcher could not keep this in its store (no state file, or "
                "it could not be written; see its log): a restart "
             << (options.pause ? "routes again" : "may find routing paused") << "\n";
  }
}

std::unique_ptr<cli::Command> newPauseCommand() {
  auto pause = std::make_unique<cli::Command>(
      "pause", "Pause routing: new requests are queued and nothing is handed out");
  pause->longHelp = kPauseLong;
  addFlags(*pause);
  pause->flags().addString("reason", "",
                           "why routing is paused, shown in the queued comments and the status "
                           "(one line, at most 200 characters)");
  pause->run = [](cli::Context& ctx) {
    runRoutingSwitch({.pause = true,
                      .url = ctx.getString("url"),
                      .reason = ctx.getString("reason"),
                      .dispatchSecretFile = ctx.getString("dispatch-secret-file")},
                     ctx.deps);
  };
  return pause;
}

std::unique_ptr<cli::Command> newResumeCommand() {
  auto resume = std::make_unique<cli::Command>(
      "resume", "Resume routing after a pause and hand out what waited");
  resume->longHelp = kResumeLong;
  addFlags(*resume);
  resume->run = [](cli::Context& ctx) {
    // No reason is given, so the field keeps its empty default.
    runRoutingSwitch({.pause = false,
                      .url = ctx.getString("url"),
                      .dispatchSecretFile = ctx.getString("dispatch-secret-file")},
                     ctx.deps);
  };
  return resume;
}

}  // namespace vorna::dispatcher
