#include "dispatcher/dispatcher_run.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/logger.h"
#include "base/quote.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/slot_flags.h"
#include "events/relay.h"
#include "forge/command_support.h"
#include "identity/credentials.h"
#include "identity/dispatch_secret.h"
#include "identity/tokens.h"
#include "matrix/sync.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/lan_ip.h"
#include "sys/signals.h"

namespace vorna::dispatcher {
namespace {

constexpr std::chrono::seconds kCommentTimeout{10};
// The status page asks each slot's listener whether it answers; a hung one must not hold it up.
constexpr std::chrono::seconds kStatusProbeTimeout{2};
constexpr std::size_t kMaxRequestBytes = 1 << 20;

std::string withoutPrefix(std::string text, std::string_view prefix) {
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

// --forgejo-token, else the token for the forge's host (FORGEJO_TOKEN, then tea).
std::string forgeToken(const DispatcherRunOptions& options, const SlotEnvironment& env) {
  if (!options.forgejoToken.empty()) return options.forgejoToken;
  const std::string host = withoutPrefix(withoutPrefix(options.forgejoUrl, "https://"), "http://");
  try {
    return resolveToken(host, env);
  } catch (const Error& e) {
    throw Error(fmt::format("no Forgejo token: {} (set --forgejo-token or FORGEJO_TOKEN, or "
                            "configure tea)",
                            e.what()),
                std::make_shared<Error>(e));
  }
}

// --matrix-bot-token, MATRIX_BOT_TOKEN, then ~/.config/vorna/matrix-bot-token; may be empty.
std::string matrixBotToken(const DispatcherRunOptions& options, const SlotEnvironment& env) {
  if (!options.matrixBotToken.empty()) return options.matrixBotToken;
  if (std::string token = envValue(env, "MATRIX_BOT_TOKEN"); !token.empty()) return token;
  std::ifstream in(envValue(env, "HOME") + "/.config/vorna/matrix-bot-token");
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return std::string(trimSpace(text));
}

// --matrix-sync-token, MATRIX_SYNC_TOKEN, then the dispatcher's credentials entry.
std::string matrixSyncToken(const DispatcherRunOptions& options, const SlotEnvironment& env,
                            LineLogger& logger) {
  if (!options.matrixSyncToken.empty()) return options.matrixSyncToken;
  if (std::string token = envValue(env, "MATRIX_SYNC_TOKEN"); !token.empty()) return token;
  try {
    CredentialsMap all = loadAllCredentials(env);
    auto entry = all.find(kDispatcherCredentialsKey);
    if (entry == all.end() || entry->second.matrixToken.empty()) return {};
    logger.log(
        "dispatcher: matrix sync token auto-discovered from credentials.json (vorna-dispatcher)");
    return entry->second.matrixToken;
  } catch (const Error&) {
    return {};
  }
}

// The embedded sync loop, routing "!claude" lines; it runs until the process ends.
void startMatrixLoop(const std::string& homeserver, const std::string& token,
                     const std::shared_ptr<Dispatcher>& dispatcher,
                     const std::shared_ptr<LineLogger>& logger) {
  MatrixSyncClient client(std::string(withoutTrailingSlashes(homeserver)), token,
                          std::make_shared<net::HttpClient>(kMatrixSyncTimeout));
  std::weak_ptr<Dispatcher> weak = dispatcher;
  auto syncer = newMatrixSyncer(
      std::move(client), "", true,
      [weak](const std::string& room, const std::string& sender, const std::string& body) {
        if (auto owner = weak.lock()) owner->onMatrixMessage(room, sender, body);
      });
  syncer->setLogf([logger](const std::string& line) { logger->log(line); });
  // Logged first, so that it comes before anything the loop logs.
  logger->log("dispatcher: matrix sync started homeserver=" + homeserver);
  std::thread([syncer, logger] {
    static const CancellationToken kNeverStopped;
    try {
      syncer->Run(kNeverStopped);
    } catch (const std::exception& e) {
      logger->log(std::string("dispatcher: matrix sync exited: ") + e.what());
    }
  }).detach();
}

}  // namespace

void runDispatcher(const DispatcherRunOptions& options, std::ostream& err,
                   const DispatcherRunEnvironment& environment) {
  const SlotEnvironment& env = *environment.env;
  auto logger = std::make_shared<LineLogger>(err);

  std::vector<SlotConfig> slots = parseSlotFlags(options.slots);
  applySlotTokens(slots, options.slotTokens);
  applySlotMatrixRooms(slots, options.slotMatrixRooms);

  const std::string token = forgeToken(options, env);

  std::string selfURL = options.selfURL;
  if (selfURL.empty()) {
    try {
      selfURL = fmt::format("http://{}:{}", environment.lanIP ? environment.lanIP() : net::lanIP(),
                            options.port);
    } catch (const Error& e) {
      throw wrap("detecting LAN IP", e);
    }
  }
  const std::string registrationUrl = selfURL + "/wakeup";

  auto commenter = std::make_shared<HttpCommenter>(
      options.forgejoUrl, token, std::make_shared<net::HttpClient>(kCommentTimeout));
  const std::string botToken = matrixBotToken(options, env);

  if (options.matrixRoomRouting != "any" && options.matrixRoomRouting != "bound") {
    throw Error(fmt::format("invalid --matrix-room-routing {}: expected any or bound",
                            quote(options.matrixRoomRouting)));
  }
  const std::string dispatchSecret = loadDispatchSecret(options.dispatchSecretFile, env);

  // Before any thread starts: only the watcher receives the signals. Until serving starts, a
  // signal simply ends the process.
  sys::blockTerminationSignals();
  sys::ignoreBrokenPipe();
  sys::TerminationWatcher signals;

  DispatcherSeams seams;
  seams.slotClient = std::make_shared<net::HttpClient>(kSlotTimeout, net::Redirects::kSameOrigin);
  seams.log = [logger](const std::string& line) { logger->log(line); };
  auto dispatcher = NewDispatcher(options.repo, selfURL, options.relay, botToken, slots, commenter,
                                  options.stateFile, std::move(seams));
  dispatcher->setRoomBoundMatrix(options.matrixRoomRouting == "bound");
  if (options.requireWriteAccess) {
    dispatcher->setWriteAccessCheck(std::make_shared<WriteAccessCheck>(
        std::make_shared<net::HttpClient>(kCommentTimeout), options.forgejoUrl, token));
    logger->log("dispatcher: routing /claude comments only from users with write access");
  }
  if (!dispatchSecret.empty()) {
    dispatcher->setDispatchSecret(dispatchSecret);
    logger->log("dispatcher: signing deliveries to slots");
  }
  dispatcher->setStatusPage({std::string(withoutTrailingSlashes(options.forgejoUrl)),
                             std::make_shared<net::HttpClient>(kStatusProbeTimeout)});

  dispatcher->load();
  dispatcher->startDrain();

  const AgentRegistration registration{options.repo, 0, "", registrationUrl};
  // Relay calls have no time-out.
  auto relayHttp = std::make_shared<net::HttpClient>(std::nullopt, net::Redirects::kSameOrigin);
  std::unique_ptr<RelayRefresher> refresher;
  if (options.noRelay) {
    logger->log(
        "dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled");
  } else {
    try {
      RelayClient(*relayHttp, options.relay).relayCall("POST", registration);
    } catch (const Error& e) {
      throw wrap("registering with relay", e);
    }
    logger->log(fmt::format("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                            options.relay, options.repo, registrationUrl));
    refresher = std::make_unique<RelayRefresher>(
        relayHttp, options.relay, registration,
        [logger, relay = options.relay, registrationUrl](const std::exception* failure) {
          if (failure == nullptr) {
            logger->log(fmt::format("dispatcher: relay registration refreshed relay={} url={}",
                                    relay, registrationUrl));
          } else {
            logger->log(std::string("dispatcher: relay re-register failed: ") + failure->what());
          }
        });
  }

  net::HttpServerOptions serverOptions;
  serverOptions.host = "0.0.0.0";
  serverOptions.port = options.port;
  // /wakeup reads only its first 64 KiB, but the server would hold a whole body in memory.
  serverOptions.maxBodyBytes = kMaxRequestBytes;
  serverOptions.idleTimeout = std::nullopt;  // no read or write time-outs
  auto server = std::make_shared<net::HttpServer>(dispatcher->Router(), serverOptions);

  if (std::string syncToken = matrixSyncToken(options, env, *logger); !syncToken.empty()) {
    startMatrixLoop(options.matrixHomeserver, syncToken, dispatcher, logger);
  }

  // The shutdown deregisters before it stops the server, so the deregistration is complete
  // once serving ends.
  signals.onSignal(
      [server, logger, noRelay = options.noRelay, relay = options.relay, registration, relayHttp] {
        logger->log("dispatcher: shutting down...");
        if (!noRelay) {
          try {
            RelayClient(*relayHttp, relay).relayCall("DELETE", registration);
          } catch (const Error& e) {
            logger->log(std::string("dispatcher: deregister failed: ") + e.what());
          }
        }
        server->stop();
      });
  logger->log(fmt::format("dispatcher: listening on :{}", options.port));
  server->start();
  server->wait();  // returns after the shutdown stopped it; throws when serving failed
  signals.waitUntilHandled();
}

}  // namespace vorna::dispatcher
