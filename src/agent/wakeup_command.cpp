#include "agent/wakeup_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "agent/wakeup_listener.h"
#include "base/deployment.h"
#include "base/error.h"
#include "base/json_log.h"
#include "base/logger.h"
#include "base/text.h"
#include "events/relay.h"
#include "identity/credentials.h"
#include "identity/dispatch_secret.h"
#include "identity/slot.h"
#include "matrix/sync.h"
#include "net/http_factory.h"
#include "net/http_server.h"
#include "net/instrumented_http.h"
#include "service/readiness.h"
#include "service/service.h"
#include "sys/files.h"

namespace vorna {
namespace {

constexpr std::chrono::seconds kProbeTimeout{2};
// A listener that is shutting down holds its port for up to its 5-second shutdown; one started
// meanwhile waits this long for the port.
constexpr std::chrono::seconds kPortWait{7};
constexpr std::chrono::milliseconds kPortRetry{100};

constexpr const char* kWakeupLong =
    "Starts a local HTTP server that writes a WAKEUP line for each incoming notification.\n"
    "Registers with the relay on start-up and deregisters on clean exit (SIGINT/SIGTERM).\n"
    "\n"
    "Inside a vorna-slot-N worktree, --slot, --port and --log-file are detected automatically,\n"
    "so the canonical one-liner is:\n"
    "\n"
    "  vorna agent wakeup --all\n"
    "\n"
    "WAKEUP lines go to /tmp/wakeup-<slot>.log by default. A session watches them with:\n"
    "\n"
    "  tail -n 0 -f /tmp/wakeup-<slot>.log | grep --line-buffered .\n"
    "\n"
    "--events restricts which event kinds produce WAKEUP output; --workflows further restricts\n"
    "action_run events to the given workflow file names (e.g. ci.yml). All events are still\n"
    "queued in /pending regardless of the filters, so session recovery is unaffected.\n"
    "\n"
    "Examples:\n"
    "  vorna agent wakeup --all\n"
    "  vorna agent wakeup --all --dispatcher-url http://127.0.0.1:18081\n"
    "  vorna agent wakeup --issue 144\n"
    "  vorna agent wakeup --branch feat/my-feature\n"
    "  vorna agent wakeup --all --events dispatch,action_run\n"
    "  vorna agent wakeup --all --workflows ci.yml";

// The WAKEUP log: opened for appending, created 0600; closed when the last user lets go
// (the Matrix loop may still hold it while it finishes its last long-poll).
class LogFile {
 public:
  // Append mode puts each write at the current end of the file, which keeps earlier output and
  // suits readers that follow it with tail. Close-on-exec keeps the descriptor out of programs
  // that this process starts. The mode applies when the file is created; an existing file keeps
  // its own.
  explicit LogFile(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw wrap("opening log file " + path, sys::fileError("open", path, errno));
  }
  ~LogFile() { ::close(fd_); }
  // Not copyable: the destructor closes the descriptor, and a copy would close it a second time.
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The status /healthz answers on the port (of the address it listens on, loopback for every
// interface); 0 when nothing answers.
int healthStatus(const std::string& listen, int port, net::HttpFactory& http) {
  std::string host = listen == "0.0.0.0" || listen == "::" || listen.empty() ? "127.0.0.1" : listen;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  try {
    auto probe = http.client(std::chrono::milliseconds(kProbeTimeout));
    net::HttpRequest request;
    request.url = fmt::format("http://{}:{}/healthz", host, port);
    return probe->send(request).status;
  } catch (const Error&) {
    return 0;
  }
}

// Whether a listener already answers on the port.
bool listenerRunning(const std::string& listen, int port, net::HttpFactory& http) {
  return healthStatus(listen, port, http) == 200;
}

// The slot's Matrix loop, when its credentials entry has a Matrix token; nullptr otherwise.
// Its long-polls end at once when `stop` is cancelled.
std::shared_ptr<MatrixSyncer> slotMatrixLoop(
    const std::string& slot, const std::vector<std::string>& allowSenders,
    const std::shared_ptr<WakeupListener>& listener, const LogLine& log, cli::Deps& deps,
    net::HttpFactory& http, std::shared_ptr<const CancellationToken> stop, std::string& mxid) {
  if (slot.empty()) return nullptr;
  CredentialsMap all;
  try {
    all = loadAllCredentials(deps.env);
  } catch (const Error&) {
    return nullptr;
  }
  auto entry = all.find(slot);
  if (entry == all.end() || entry->second.matrixToken.empty()) return nullptr;
  mxid = entry->second.matrixMxid;
  MatrixSyncClient client(
      std::string(withoutTrailingSlashes(deployment().homeserverURL)), entry->second.matrixToken,
      http.cancellableClient(kMatrixSyncTimeout, net::Redirects::kFollow, std::move(stop)));
  // The callback holds the listener weakly: the listener owns the loop.
  std::weak_ptr<WakeupListener> weak = listener;
  auto syncer = newMatrixSyncer(
      std::move(client), mxid, false,
      [weak](const std::string& room, const std::string& sender, const std::string& text) {
        if (auto owner = weak.lock()) owner->handleChat(room, sender, text);
      });
  syncer->SetAllowedSenders(allowSenders);
  // The loop reports its failures only as lines; those are counted for /metrics.
  syncer->setLogf([log, weak](const std::string& line) {
    if (line.starts_with("matrix sync: sync error") ||
        line.find(" failed: ") != std::string::npos) {
      if (auto owner = weak.lock()) owner->chatError();
    }
    log(line);
  });
  return syncer;
}

}  // namespace

void runWakeup(const WakeupOptions& options, cli::Deps& deps) {
  auto errWriter = std::make_shared<LineWriter>(deps.err);
  const LogFormat logFormat = parseLogFormat(options.logFormat);
  // The slot of every JSON line, once detected (before the first thread that logs starts).
  auto logSlot = std::make_shared<std::string>();
  // Every message is one line of its own, even one whose error text ends in a newline.
  LogLine log = [errWriter, logFormat, logSlot](const std::string& line) {
    if (logFormat == LogFormat::kJson) {
      errWriter->line(jsonLogLine(localNow(), "listener", line, *logSlot));
    } else {
      errWriter->line(line + "\n");
    }
  };
  // GET /metrics: the listener's families and its calls of the relay and the homeserver.
  auto registry = std::make_shared<metrics::Registry>();
  const net::UpstreamMetrics upstream = net::declareUpstreamMetrics(*registry);
  net::InstrumentedHttpFactory relayHttp(deps.http, "relay", upstream);
  net::InstrumentedHttpFactory matrixHttp(deps.http, "matrix", upstream);

  // Before any thread starts. Until serving starts, a signal simply ends the process.
  service::Service service({.shuttingDown = "shutting down...",
                            .deregistered = "deregistered",
                            .deregisterFailed = "warning: deregister failed: ",
                            .chatExited = "matrix sync exited: "},
                           log, service::kListenerShutdown);

  const RelayFlagValues& relay = options.relay;
  // A listener that takes signed events only has nothing to hear from the relay: it may do
  // without a registration.
  const bool registers = relay.issue != 0 || !relay.branch.empty() || relay.all;
  if (!registers && !options.signedOnly) {
    throw Error("one of --issue, --branch, or --all is required");
  }
  const std::string dispatchSecret = loadDispatchSecret(options.dispatchSecretFile, deps.env);
  if (options.signedOnly && dispatchSecret.empty()) {
    throw Error("--signed-only needs a dispatch secret (--dispatch-secret-file)");
  }

  std::string slot = options.slot;
  int port = options.port;
  if (!(options.slotGiven && options.portGiven)) {
    try {
      const SlotInfo info = currentSlotInfo(deps.env);
      if (!options.slotGiven) slot = info.name;
      if (!options.portGiven) port = info.port;
    } catch (const Error&) {
    }
  }

  *logSlot = slot;
  // Deliveries are signed for a slot by name: a listener that does not know its own would
  // refuse every one.
  if (!dispatchSecret.empty() && slot.empty()) {
    throw Error("a dispatch secret needs the slot's name: give --slot");
  }
  if (slot.empty()) {
    log("no slot: pass --slot, set VORNA_SLOT or start inside a vorna-slot-N worktree; without "
        "one /healthz names no slot, no default log file is written and chat stays off");
  }

  std::string logPath = options.logFile;
  if (logPath.empty() && !slot.empty()) logPath = fmt::format("/tmp/wakeup-{}.log", slot);
  std::shared_ptr<LogFile> logFile;
  std::shared_ptr<LineWriter> wakeupOut;
  if (!logPath.empty()) {
    logFile = std::make_shared<LogFile>(logPath);
    log("logging to " + logPath);
    // The writer keeps the file open for as long as anyone writes through it.
    wakeupOut = std::shared_ptr<LineWriter>(new LineWriter(logFile->fd()),
                                            [logFile](LineWriter* writer) { delete writer; });
  } else {
    wakeupOut = std::make_shared<LineWriter>(STDOUT_FILENO);
  }

  if (listenerRunning(options.listen, port, deps.http)) {
    log(fmt::format("wakeup listener already running on :{} — exiting (idempotent)", port));
    return;
  }

  const std::string ownUrl =
      !relay.url.empty() || !registers
          ? relay.url
          : service::Service::lanBaseUrl(port, {}, "auto-detecting LAN IP") + "/wakeup";
  const AgentRegistration registration{relay.repo, relay.issue, relay.branch, ownUrl};

  WakeupListenerConfig config;
  config.slot = slot;
  config.eventPipe = options.eventPipe;
  config.onDispatch = options.onDispatch;
  config.filters.kinds = parseFilterSet(options.events);
  config.filters.workflows = parseFilterSet(options.workflows);
  config.clock = [] { return std::chrono::system_clock::now(); };
  config.dispatchSecret = dispatchSecret;
  config.shuttingDown = service.stopping();
  config.metrics = registry;
  config.signedOnly = options.signedOnly;
  const EventFilters filters = config.filters;
  auto listener = WakeupListener::create(std::move(config), wakeupOut, log);

  // The port is taken before the relay hears of this listener: of two listeners of one slot
  // started at the same moment, the one that loses the port registers nothing and ends as
  // the idempotent case.
  // GET /livez and /readyz: ready while WAKEUP lines can be written and the relay
  // registration is current.
  service::Readiness readiness(service.stopping());
  readiness.add("wakeup log",
                [weak = std::weak_ptr<WakeupListener>(listener)]() -> std::optional<std::string> {
                  auto owner = weak.lock();
                  if (!owner || owner->wakeupLogWritable()) return std::nullopt;
                  return "the last WAKEUP line could not be written";
                });
  if (registers) readiness.add("relay registration", readiness.relayCheck());
  net::Router routes = listener->routes();
  readiness.addRoutes(routes);
  auto server = std::make_shared<net::HttpServer>(std::move(routes),
                                                  wakeupServerOptions(port, options.listen));
  // A port held by a listener that is shutting down (its /healthz answers 503) is waited for.
  const auto portDeadline = std::chrono::steady_clock::now() + kPortWait;
  for (bool told = false;;) {
    try {
      server->start();
      break;
    } catch (const Error&) {
      const int health = healthStatus(options.listen, port, deps.http);
      if (health == 200) {
        log(fmt::format("wakeup listener already running on :{} — exiting (idempotent)", port));
        return;
      }
      if (health != 503 || std::chrono::steady_clock::now() >= portDeadline) throw;
      if (!std::exchange(told, true)) {
        log(fmt::format("port :{} is held by a listener that is shutting down — waiting up to {} s",
                        port, kPortWait.count()));
      }
      std::this_thread::sleep_for(kPortRetry);
    }
  }

  if (registers) {
    // Not ready until the relay has the registration.
    readiness.relayCurrent()->store(false);
    try {
      service.registerWithRelay(
          relayHttp, relay.relay, registration,
          [log, current = readiness.relayCurrent()](const std::exception* failure) {
            current->store(failure == nullptr);
            if (failure == nullptr) {
              log("relay registration refreshed");
            } else {
              log(std::string("warning: relay re-register failed: ") + failure->what());
            }
          });
    } catch (const Error&) {
      server->stop();
      throw;
    }
    readiness.relayCurrent()->store(true);
    log(fmt::format("registered: relay={} repo={} url={}", relay.relay, relay.repo, ownUrl));
  } else {
    log("not registered with the relay: events come signed from the dispatcher");
  }
  if (!options.events.empty()) log("event filter: " + joinFilterSet(filters.kinds));
  if (!options.workflows.empty()) log("workflow filter: " + joinFilterSet(filters.workflows));

  std::string mxid;
  if (auto syncer = slotMatrixLoop(slot, options.allowSenders, listener, log, deps, matrixHttp,
                                   service.stopping(), mxid)) {
    listener->setMatrix(syncer);
    log("matrix sync started as " + mxid);  // before anything the loop logs
    service.startChatLoop(std::move(syncer));
  }

  // Open /thoughts streams end with the stop; a running hook is not waited for.
  service.stopOnSignal(server);

  if (!dispatchSecret.empty()) {
    log(options.signedOnly ? "only signed events are taken"
                           : "events other than the relay's must carry a signature");
  }
  log(fmt::format("wakeup listener ready on :{}", port));
  service.serve(*server);
}

std::unique_ptr<cli::Command> newWakeupCommand() {
  auto command = std::make_unique<cli::Command>(
      "wakeup", "Start a local wakeup listener, register with the relay, and deregister on exit");
  command->longHelp = kWakeupLong;
  cli::FlagSet& flags = command->flags();
  const WakeupOptions defaults;
  addRelayFlags(flags);
  flags.addInt("port", kDefaultSlotPort,
               "local port for the wakeup listener (default: auto-detected from worktree path)");
  flags.addString("slot", "", "slot name (default: auto-detected from worktree path)");
  flags.addString("log-file", "",
                  "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is "
                  "known)");
  flags.addString("dispatcher-url", "http://127.0.0.1:18081",
                  "dispatcher base URL for slot-free notification on exit");
  flags.addString("events", "",
                  "comma-separated event types to emit as WAKEUP lines (default: all); e.g. "
                  "dispatch,action_run");
  flags.addString("workflows", "",
                  "comma-separated workflow filenames to emit for action_run events (default: "
                  "all); e.g. ci.yml");
  flags.addStringArray(
      "allow-sender", {},
      "Matrix MXID allowed to trigger this agent (repeatable; default: allow all)");
  flags.addString("on-dispatch", "",
                  "shell command to run when a dispatch event arrives and no Claude session is "
                  "running; receives DISPATCH_INTENT, DISPATCH_REPO, DISPATCH_ISSUE, "
                  "DISPATCH_SLOT, DISPATCH_MATRIX_ROOM_ID as env vars and the full event JSON "
                  "on stdin");
  flags.addString("event-pipe", "",
                  "path to a named pipe (FIFO); all filtered events are written here as "
                  "stream-json user messages when Claude is running (non-blocking: skipped when "
                  "no reader)");
  flags.addString("dispatch-secret-file", "",
                  "file holding the secret the dispatcher signs its deliveries with; unsigned "
                  "events other than the relay's are then refused (or set "
                  "VORNA_DISPATCH_SECRET_FILE)");
  flags.addBool("signed-only", false,
                "with --dispatch-secret-file: refuse unsigned events too (for a listener "
                "behind a dispatcher)");
  flags.addString("listen", defaults.listen, "address to listen on (default: every interface)");
  flags.addString("log-format", defaults.logFormat,
                  "log line format: text, or json (one object a line: time, component, message, "
                  "and the slot, repository, issue and outcome it names)");
  command->run = [](cli::Context& ctx) {
    WakeupOptions options;
    options.relay = readRelayFlags(ctx);
    options.port = ctx.getInt("port");
    options.portGiven = ctx.changed("port");
    options.slot = ctx.getString("slot");
    options.slotGiven = ctx.changed("slot");
    options.logFile = ctx.getString("log-file");
    options.dispatcherUrl = ctx.getString("dispatcher-url");
    options.events = ctx.getString("events");
    options.workflows = ctx.getString("workflows");
    options.allowSenders = ctx.getStringArray("allow-sender");
    options.onDispatch = ctx.getString("on-dispatch");
    options.eventPipe = ctx.getString("event-pipe");
    options.dispatchSecretFile = ctx.getString("dispatch-secret-file");
    options.logFormat = ctx.getString("log-format");
    options.signedOnly = ctx.getBool("signed-only");
    options.listen = ctx.getString("listen");
    runWakeup(options, ctx.deps);
  };
  return command;
}

}  // namespace vorna
