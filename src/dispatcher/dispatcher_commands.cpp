/*
 * Defines the "dispatcher" command group and connects its command line to the code that does the
 * work. For "run", the flags are declared, copied into DispatcherRunOptions when the command is
 * invoked, and handed to runDispatcher. For "broadcast", they become BroadcastOptions for
 * runBroadcast, which posts one message to the local dispatcher and prints the reply.
 * registerDispatcherCommands gathers these two with the commands built in other sources and hangs
 * the group on the program's root command.
 */
#include "dispatcher/dispatcher_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <ostream>

#include "base/deployment.h"
#include "base/error.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/command.h"
#include "dispatcher/dispatcher_client.h"
#include "dispatcher/dispatcher_run.h"
#include "dispatcher/history_command.h"
#include "dispatcher/operator_commands.h"
#include "dispatcher/routing_switch_command.h"
#include "dispatcher/status_command.h"
#include "identity/dispatch_secret.h"
#include "net/http_call.h"

namespace vorna {
namespace dispatcher {
namespace {

constexpr const char* kRunLong =
    "Registers a wildcard listener with the webhook relay for the given repository and routes\n"
    "incoming events to the configured agent slots.\n"
    "\n"
    "On a Forgejo comment containing \"/claude <intent>\" it finds a free slot whose wakeup\n"
    "listener is reachable, POSTs a dispatch message to that slot's /wakeup and posts an\n"
    "acknowledgement comment on the issue or pull request. On \"/claude stop\" it signals the\n"
    "working slot and marks it free.\n"
    "\n"
    "Slots are specified as --slot name=http://127.0.0.1:PORT pairs.\n"
    "\n"
    "Example:\n"
    "  vorna dispatcher run \\\n"
    "    --slot vorna-slot-1=http://127.0.0.1:19999 \\\n"
    "    --slot vorna-slot-2=http://127.0.0.1:20000";

constexpr const char* kBroadcastLong =
    "POSTs a JSON message to /broadcast on the local dispatcher, which fans it out to every\n"
    "configured slot's /wakeup endpoint. Each slot prints a WAKEUP line, so a watching session\n"
    "sees the message at once.";

// Each flag is named twice, once where it is declared and once in the run callback, and the getter
// must match the declared type. The names are plain strings, so the compiler does not notice when
// the two drift apart. A new option needs its declaration here, a line in the callback and a field
// in DispatcherRunOptions.
std::unique_ptr<cli::Command> newRunCommand() {
  auto run = std::make_unique<cli::Command>(
      "run", "Start the dispatcher: register with the relay and route events to slots");
  run->longHelp = kRunLong;
  cli::FlagSet& flags = run->flags();
  flags.addString("repo", "lorimand/vorna", "Forgejo repo in owner/name form");
  // Defaults taken from deployment() are read when the command is built, before any argument is
  // parsed.
  flags.addString("relay", deployment().relayURL, "Relay base URL");
  flags.addBool("no-relay", false,
                "Skip relay registration entirely — no Forgejo events are received (Matrix-only "
                "dispatcher; use when another dispatcher instance owns Forgejo /claude routing)");
  // Handed on as plain text; nothing in this function checks that it is 'any' or 'bound'.
  flags.addString("matrix-room-routing", "any",
                  "How Matrix messages map to slots: 'any' dispatches to any free slot (legacy); "
                  "'bound' delivers only to the slot whose --slot-matrix-room matches the "
                  "message's room (busy slot: passed through to the running session; unbound "
                  "room: dropped)");
  flags.addString("self-url", "",
                  "Override self URL sent to the relay (default: auto-detected LAN IP); use for "
                  "in-cluster deployments where the pod IP is not the routable address");
  // The broadcast command's dispatcher-port has the same default. Change both together, or a plain
  // broadcast will look for a plain run on the wrong port.
  flags.addInt("port", 18081, "Local port for the dispatcher HTTP server");
  flags.addString("listen", "0.0.0.0", "Address to listen on (default: every interface)");
  flags.addStringArray("slot", {}, "Slot in name=URL form (repeatable)");
  flags.addStringArray("slot-token", {},
                       "Per-slot Forgejo token in name=token form (repeatable); overrides "
                       "--forgejo-token for that slot's ack comments");
  flags.addString("slot-token-file", "",
                  "File of per-slot Forgejo tokens, one name=token line per slot (the output of "
                  "forgejo provision --format shell is taken as it is); --slot-token wins. A "
                  "slot with neither uses the forgejo_token of its credentials entry");
  flags.addStringArray("slot-matrix-room", {},
                       "Per-slot default Matrix reply room in name=roomID form (repeatable); "
                       "included in Forgejo-originated dispatch payloads so the agent knows where "
                       "to send Matrix replies");
  flags.addString("forgejo-url", "https://" + deployment().forgeHost, "Forgejo base URL");
  // The environment variable named in the help is not read here: when the flag is absent, an empty
  // string is what reaches the options.
  flags.addString("forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)");
  flags.addString("forgejo-token-file", "",
                  "File holding the dispatcher's own Forgejo API token (instead of "
                  "--forgejo-token, which shows it on the command line)");
  flags.addString("matrix-bot-token", "",
                  "Matrix bot access token forwarded to agents in Matrix dispatch messages (or "
                  "set MATRIX_BOT_TOKEN)");
  flags.addString("matrix-sync-token", "",
                  "Matrix access token for the dispatcher's embedded sync loop (or set "
                  "MATRIX_SYNC_TOKEN); enables retiring the external matrix-bot");
  flags.addString("matrix-homeserver", deployment().homeserverURL,
                  "Matrix homeserver URL for the embedded sync loop");
  // Because the default is not empty, the value alone cannot tell whether the user chose a path;
  // the callback therefore also records whether the flag was given.
  flags.addString("state-file", "/tmp/vorna-dispatcher-state.json",
                  "Path to persist slot/queue state across restarts (empty string disables)");
  flags.addBool("require-write-access", false,
                "Act on a /claude comment only when its author has write access to the "
                "repository (asked of the forge, kept 5 minutes); others get a comment instead");
  flags.addString("dispatch-secret-file", "",
                  "File holding the secret that signs every delivery to a slot (or set "
                  "VORNA_DISPATCH_SECRET_FILE); the slots' listeners need the same secret");
  flags.addString("log-format", "text",
                  "Log line format: text, or json (one object a line: time, component, message, "
                  "and the slot, repository, issue and outcome it names)");
  flags.addInt("queue-limit", 20,
               "Requests the queue holds while every slot is busy; more are refused (1 or more)");
  flags.addBool("drain-all", false,
                "A queue drain hands out waiting requests while a free slot remains, passing "
                "over a slot that fails (default: one request each time a slot is freed)");
  flags.addBool("cancel-queued", false,
                "A /claude stop (or cancel) on an issue that is only queued removes its request "
                "from the queue and says so in a comment (default: nothing is removed)");
  flags.addString("store", "",
                  "PostgreSQL store shared by several dispatchers, as a libpq connection string or "
                  "postgres:// URL (the password from PGPASSWORD, ~/.pgpass or PGPASSFILE); one "
                  "of them leads, the others answer from the store and pass work to it. Instead "
                  "of --state-file");
  // With the default of 10 s a renewal falls due about every 3.3 s, so two in a row can fail, at
  // 3.3 s and 6.7 s, before the lease runs out. A shorter lease speeds up the takeover but leaves
  // less time to get over a slow store.
  flags.addDuration("lease-ttl", std::chrono::seconds(10),
                    "With --store: how long the leader's lease lasts without a renewal (renewed "
                    "every third of it); another dispatcher takes over after it ran out");
  flags.addString("replica-url", "",
                  "With --store: this process's own base URL, where the others pass requests "
                  "while it leads (default: http://<LAN IP>:<port>; --self-url may name a "
                  "service in front of all of them)");
  // The 2 s and 10 s in this text are kProbeInterval and kRecentFailure written out by hand, so a
  // change to either constant has to be repeated here.
  flags.addBool("probe-slots", false,
                "Probe every slot's /healthz in the background (every 2 s); routing and the "
                "queue drain try slots that answered first and pass over one whose last check "
                "failed less than 10 s ago (default: every free slot is tried in turn)");
  // The background check looks at busy slots every kDeadlineCheckInterval, one second, so a task
  // may overrun its limit by about that much before it is stopped.
  flags.addDuration("task-deadline", std::chrono::nanoseconds(0),
                    "A slot busy with one task for longer than this (e.g. 2h) is sent a stop "
                    "and freed, with one comment on the issue (default 0: no limit)");
  // The default comes from a default-built DispatcherRunOptions, so the flag follows a change made
  // there; the "default 0" in the help text does not.
  flags.addDuration("reconcile-interval", DispatcherRunOptions{}.reconcileInterval,
                    "List the repository's comments at start and then this often (e.g. 60s), and "
                    "route every /claude command that no relay delivery brought (default 0: "
                    "never)");
  // Running and queued work count together: with a limit of 2, a requester with one task running
  // and one waiting has the third refused.
  flags.addInt("max-per-requester", 0,
               "Requests one requester (forge user or chat sender) may have running or queued at "
               "a time; a new one beyond it is refused with a comment saying so (default 0: no "
               "limit)");
  // For example, if ann has three requests waiting and was served a moment ago, while bob queued
  // one after them and has waited longer since his last turn, bob's goes first. Without the flag
  // all three of ann's would precede it.
  flags.addBool("fair-drain", false,
                "A queue drain takes the oldest request of the requester who has waited longest "
                "since last served, instead of the oldest request (default: first in, first out)");
  // Runs only once the command is invoked, after the flags are parsed. It captures nothing, so it
  // does not depend on the local variables of this function, which has returned by then.
  run->run = [](cli::Context& ctx) {
    DispatcherRunOptions options;
    options.store = ctx.getString("store");
    // Tells a path the user typed from the built-in default. That matters with --store, which is
    // used instead of a state file: the default path by itself is no sign that both were asked
    // for.
    options.stateFileGiven = ctx.changed("state-file");
    // The cast drops anything finer than a millisecond, so 1.5 ms becomes 1 ms and a lease below
    // one millisecond becomes zero.
    options.leaseTtl =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.getDuration("lease-ttl"));
    options.replicaUrl = ctx.getString("replica-url");
    options.repo = ctx.getString("repo");
    options.relay = ctx.getString("relay");
    options.noRelay = ctx.getBool("no-relay");
    options.matrixRoomRouting = ctx.getString("matrix-room-routing");
    options.selfURL = ctx.getString("self-url");
    options.port = ctx.getInt("port");
    options.slots = ctx.getStringArray("slot");
    options.slotTokens = ctx.getStringArray("slot-token");
    options.slotTokenFile = ctx.getString("slot-token-file");
    options.slotMatrixRooms = ctx.getStringArray("slot-matrix-room");
    options.forgejoUrl = ctx.getString("forgejo-url");
    options.forgejoToken = ctx.getString("forgejo-token");
    options.forgejoTokenFile = ctx.getString("forgejo-token-file");
    options.matrixBotToken = ctx.getString("matrix-bot-token");
    options.matrixSyncToken = ctx.getString("matrix-sync-token");
    // An omitted flag and an explicitly empty one both read as an empty string; this keeps the two
    // apart.
    options.matrixSyncTokenGiven = ctx.changed("matrix-sync-token");
    options.matrixHomeserver = ctx.getString("matrix-homeserver");
    options.stateFile = ctx.getString("state-file");
    options.requireWriteAccess = ctx.getBool("require-write-access");
    options.dispatchSecretFile = ctx.getString("dispatch-secret-file");
    options.logFormat = ctx.getString("log-format");
    options.listen = ctx.getString("listen");
    options.queueLimit = ctx.getInt("queue-limit");
    options.drainAll = ctx.getBool("drain-all");
    options.cancelQueued = ctx.getBool("cancel-queued");
    // The flag and the option have different names: probe-slots on the command line is slotHealth
    // from here on.
    options.slotHealth = ctx.getBool("probe-slots");
    options.taskDeadline = ctx.getDuration("task-deadline");
    options.reconcileInterval = ctx.getDuration("reconcile-interval");
    options.maxPerRequester = ctx.getInt("max-per-requester");
    options.fairDrain = ctx.getBool("fair-drain");
    runDispatcher(options, ctx.deps);
  };
  return run;
}

// Follows the same pattern as the run command, with the work kept in runBroadcast so that it can
// be called with ready-made options and no command line.
std::unique_ptr<cli::Command> newBroadcastCommand() {
  auto broadcast = std::make_unique<cli::Command>(
      "broadcast", "Send a message to all slot wakeup listeners via the local dispatcher");
  broadcast->longHelp = kBroadcastLong;
  cli::FlagSet& flags = broadcast->flags();
  flags.addInt("dispatcher-port", 18081, "Local dispatcher port");
  flags.addString("message", "", "Human-readable message to include in the broadcast");
  flags.addString("event", "broadcast", "Event type to set in the broadcast payload");
  flags.addString("dispatch-secret-file", "",
                  "file holding the dispatch secret to sign the broadcast with (or set "
                  "VORNA_DISPATCH_SECRET_FILE)");
  broadcast->run = [](cli::Context& ctx) {
    // Designated initialisers must follow the order in which BroadcastOptions declares its fields;
    // reordering the struct means reordering this list.
    runBroadcast({.dispatcherPort = ctx.getInt("dispatcher-port"),
                  .message = ctx.getString("message"),
                  .event = ctx.getString("event"),
                  .dispatchSecretFile = ctx.getString("dispatch-secret-file")},
                 ctx.deps);
  };
  return broadcast;
}

}  // namespace

// The secret is loaded before anything is sent, so a failure there ends the command without a
// broadcast. Transport failures and refusals both leave as exceptions, and the reply is printed
// only after its status has been accepted.
void runBroadcast(const BroadcastOptions& options, cli::Deps& deps) {
  const std::string secret = loadDispatchSecret(options.dispatchSecretFile, deps.env);
  // The call has no time-out, so the command waits for as long as the dispatcher takes to reply.
  // DispatcherClient keeps only a pointer to this client, which must therefore be declared first,
  // so that it is destroyed last.
  const auto http = deps.http.client(std::nullopt, net::Redirects::kSameOrigin);
  const DispatcherClient dispatcher(
      *http, fmt::format("http://127.0.0.1:{}", options.dispatcherPort), secret);
  // Declared outside the try block so that only a failure to send gets the "posting to dispatcher"
  // prefix. A refusal is judged after the block and keeps its own wording.
  net::HttpResponse response;
  try {
    response = dispatcher.postBroadcast(options.event, options.message);
  } catch (const Error& e) {
    throw wrap("posting to dispatcher", e);
  }
  // A 503 with the body "busy" and a newline, for instance, ends the command with "dispatcher
  // returned HTTP 503: busy".
  net::checkStatus(kBroadcastStatus, response);
  // The reply is text from another process on its way to a terminal, hence the pass through
  // terminalSafeLines. Trimming first drops the reply's own line ending, so the output does not
  // end in a blank line.
  deps.out << terminalSafeLines(trimSpace(response.body)) << "\n";
}

}  // namespace dispatcher

// The subcommands must be added before the group is moved into the root, which takes ownership and
// leaves the local pointer null.
void registerDispatcherCommands(cli::Command& root) {
  auto group = std::make_unique<cli::Command>(
      "dispatcher", "Non-LLM dispatcher that routes Forgejo events to Claude agent slots");
  group->add(dispatcher::newRunCommand());
  group->add(dispatcher::newBroadcastCommand());
  group->add(dispatcher::newStatusCommand());
  group->add(dispatcher::newCancelCommand());
  group->add(dispatcher::newFreeCommand());
  group->add(dispatcher::newHistoryCommand());
  group->add(dispatcher::newPauseCommand());
  group->add(dispatcher::newResumeCommand());
  root.add(std::move(group));
}

}  // namespace vorna
