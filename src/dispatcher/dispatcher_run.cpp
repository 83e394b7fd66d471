#include "dispatcher/dispatcher_run.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "base/cancellation.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/metrics.h"
#include "base/quote.h"
#include "base/text.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/permission_check.h"
#include "dispatcher/reconcile.h"
#include "dispatcher/slot_flags.h"
#include "events/relay.h"
#include "forge/command_support.h"
#include "identity/credentials.h"
#include "identity/dispatch_secret.h"
#include "identity/tokens.h"
#include "matrix/sync.h"
#include "net/http_server.h"
#include "net/instrumented_http.h"
#include "service/readiness.h"
#include "service/service.h"
#include "store/replica.h"
#include "store/schema.h"
#include "sys/files.h"
#include "sys/out_of_memory.h"

namespace vorna::dispatcher {
namespace {

// Bounds the write-access lookups as well as the forge comments.
constexpr std::chrono::seconds kCommentTimeout{10};
// The status page asks each slot's listener whether it answers; a hung one must not hold it up.
constexpr std::chrono::seconds kStatusProbeTimeout{2};
constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Strips the prefix only at the very start and at most once; other text comes back unchanged.
std::string withoutPrefix(std::string text, std::string_view prefix) {
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  return text;
}

// --forgejo-token, --forgejo-token-file, else the token for the forge's host (FORGEJO_TOKEN,
// then tea).
std::string forgeToken(const DispatcherRunOptions& options, const SlotEnvironment& env) {
  if (!options.forgejoToken.empty()) return options.forgejoToken;
  if (!options.forgejoTokenFile.empty()) return readTokenFile(options.forgejoTokenFile);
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

// The slots' forge tokens: --slot-token-file, then --slot-token (the last one for a name wins),
// then, for a slot still without one, the forgejo_token of its credentials entry (an unreadable
// credentials file is passed over, as the token resolvers do).
void applyAllSlotTokens(std::vector<SlotConfig>& slots, const DispatcherRunOptions& options,
                        const SlotEnvironment& env, LineLogger& logger) {
  if (!options.slotTokenFile.empty()) {
    const std::string& path = options.slotTokenFile;
    std::string content;
    try {
      content = sys::readFile(path);
    } catch (const Error& e) {
      throw wrap("reading --slot-token-file " + path, e);
    }
    applySlotTokenLines(slots, path, content);
  }
  applySlotTokens(slots, options.slotTokens);
  try {
    const std::vector<std::string> named = applyCredentialsTokens(slots, loadAllCredentials(env));
    if (named.empty()) return;
    std::string names;
    for (const std::string& name : named) names += (names.empty() ? "" : ", ") + name;
    logger.log("dispatcher: forge tokens of " + names + " from " + credentialsPath(env));
  } catch (const Error&) {
  }
}

// --matrix-bot-token, MATRIX_BOT_TOKEN, then ~/.config/vorna/matrix-bot-token; may be empty.
std::string matrixBotToken(const DispatcherRunOptions& options, const SlotEnvironment& env) {
  if (!options.matrixBotToken.empty()) return options.matrixBotToken;
  if (std::string token = envValue(env, "MATRIX_BOT_TOKEN"); !token.empty()) return token;
  std::ifstream in(envValue(env, "HOME") + "/.config/vorna/matrix-bot-token");
  // A missing or unreadable file is no error: the dispatcher then runs without a bot token.
  if (!in) return {};
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A file written by an editor or echo usually ends in a newline, which must not become part of
  // the token.
  return std::string(trimSpace(text));
}

// --matrix-sync-token, MATRIX_SYNC_TOKEN, then the dispatcher's credentials entry. An
// explicitly empty --matrix-sync-token '' means no loop: a test or second dispatcher must not
// chat as the deployment's account just because its credentials file is there.
std::string matrixSyncToken(const DispatcherRunOptions& options, const SlotEnvironment& env,
                            LineLogger& logger) {
  if (!options.matrixSyncToken.empty()) return options.matrixSyncToken;
  if (options.matrixSyncTokenGiven) {
    logger.log("dispatcher: --matrix-sync-token is empty — no matrix sync loop");
    return {};
  }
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

// The embedded sync loop, routing "!claude" lines, on a thread the service owns.
void startMatrixLoop(const std::string& homeserver, const std::string& token,
                     const std::shared_ptr<Dispatcher>& dispatcher, LineLogger& logger,
                     net::HttpFactory& http, service::Service& service) {
  // Tied to stopping(), whereas the slot and forge clients use overdue(): a sync request waiting
  // for messages should end when shutdown begins and not use up the grace given to running
  // requests.
  MatrixSyncClient client(
      std::string(withoutTrailingSlashes(homeserver)), token,
      http.cancellableClient(kMatrixSyncTimeout, net::Redirects::kFollow, service.stopping()));
  // The loop must not keep the dispatcher alive. Each message takes a strong reference for the
  // length of its call, and a message that comes after the dispatcher is gone is dropped.
  std::weak_ptr<Dispatcher> weak = dispatcher;
  auto syncer = newMatrixSyncer(
      std::move(client), "", true,
      [weak](const std::string& room, const std::string& sender, const std::string& body) {
        if (auto owner = weak.lock()) owner->onMatrixMessage(room, sender, body);
      });
  syncer->setLogf([&logger](const std::string& line) { logger.log(line); });
  // Logged first, so that it comes before anything the loop logs.
  logger.log("dispatcher: matrix sync started homeserver=" + homeserver);
  service.startChatLoop(std::move(syncer));
}

// How long a takeover's relay registration may take (the relay's calls have no time-out
// otherwise): a relay that does not answer must not hold up a replica's duties.
constexpr std::chrono::seconds kTakeoverRelayTimeout{10};
// A request a follower passes to the leader: the leader's /wakeup answers once it decided,
// slot and forge calls included.
constexpr std::chrono::seconds kForwardTimeout{30};

// What a replica that leads does beyond routing: each term's dispatcher, the relay
// registration and its refresh, the chat loop (on a thread of its own, ended with the term).
class RunDuties final : public store::LeaderDuties {
 public:
  struct Settings {
    std::function<DispatcherConfig()> config;  // a fresh configuration without a store
    bool noRelay = false;
    std::string relay;
    AgentRegistration registration;
    std::string homeserver;
    std::string syncToken;   // empty: no chat loop
    bool reconcile = false;  // the term's dispatcher reconciles with the forge
    std::shared_ptr<std::atomic<bool>> relayCurrent;
  };
  RunDuties(Settings settings, LineLogger& logger, net::HttpFactory& relayHttp,
            net::HttpFactory& matrixHttp)
      : settings_(std::move(settings)),
        logger_(logger),
        relayHttp_(relayHttp),
        matrixHttp_(matrixHttp) {}
  ~RunDuties() override { endTerm(); }

  std::shared_ptr<Dispatcher> newTerm(std::unique_ptr<Store> store, int64_t epoch) override {
    DispatcherConfig config = settings_.config();
    config.seams.store = std::move(store);
    // Counted per term: a term's families are written beside the process's own.
    config.seams.metrics = std::make_shared<metrics::Registry>();
    config.seams.epoch = [epoch] { return epoch; };
    return std::make_shared<Dispatcher>(std::move(config));
  }

  void registerWithRelay() override {
    if (settings_.noRelay) return;
    auto client = relayHttp_.client(kTakeoverRelayTimeout, net::Redirects::kSameOrigin);
    RelayClient(*client, settings_.relay).relayCall("POST", settings_.registration);
    logger_.log(fmt::format("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                            settings_.relay, settings_.registration.repo,
                            settings_.registration.url));
    // One token a term, shared with the chat loop (which may have started first).
    if (!termStop_) termStop_ = std::make_shared<CancellationToken>();
    refresher_ = std::make_unique<RelayRefresher>(
        relayHttp_.cancellableClient(std::nullopt, net::Redirects::kSameOrigin, termStop_),
        settings_.relay, settings_.registration,
        [this, current = settings_.relayCurrent](const std::exception* failure) {
          current->store(failure == nullptr);
          if (failure == nullptr) {
            logger_.log(fmt::format("dispatcher: relay registration refreshed relay={} url={}",
                                    settings_.relay, settings_.registration.url));
          } else {
            logger_.log(std::string("dispatcher: relay re-register failed: ") + failure->what());
          }
        });
  }

  void startLoops(const std::shared_ptr<Dispatcher>& dispatcher) override {
    if (!termStop_) termStop_ = std::make_shared<CancellationToken>();
    if (settings_.reconcile) {
      reconciling_ = std::thread([dispatcher, stop = termStop_] {
        sys::guardThread("the dispatcher's reconciliation", [&] { dispatcher->reconcile(*stop); });
      });
    }
    if (settings_.syncToken.empty()) return;
    MatrixSyncClient client(
        std::string(withoutTrailingSlashes(settings_.homeserver)), settings_.syncToken,
        matrixHttp_.cancellableClient(kMatrixSyncTimeout, net::Redirects::kFollow, termStop_));
    std::weak_ptr<Dispatcher> weak = dispatcher;
    std::shared_ptr<MatrixSyncer> syncer = newMatrixSyncer(
        std::move(client), "", true,
        [weak](const std::string& room, const std::string& sender, const std::string& body) {
          if (auto owner = weak.lock()) owner->onMatrixMessage(room, sender, body);
        });
    syncer->setLogf([this](const std::string& line) { logger_.log(line); });
    logger_.log("dispatcher: matrix sync started homeserver=" + settings_.homeserver);
    chat_ = std::thread([this, syncer, stop = termStop_] {
      sys::guardThread("the chat loop", [&] {
        try {
          syncer->Run(*stop);
        } catch (const std::bad_alloc&) {
          throw;
        } catch (const std::exception& e) {
          if (!stop->cancelled())
            logger_.log(std::string("dispatcher: matrix sync exited: ") + e.what());
        }
      });
    });
  }

  void endTerm() override {
    if (termStop_) termStop_->cancel();
    if (chat_.joinable()) chat_.join();
    if (reconciling_.joinable()) reconciling_.join();
    if (refresher_) refresher_->stop();
    refresher_.reset();
    termStop_.reset();
  }

  void withdraw() override {
    if (settings_.noRelay) return;
    try {
      auto client =
          relayHttp_.client(service::kDispatcherShutdown.deregister, net::Redirects::kSameOrigin);
      RelayClient(*client, settings_.relay).relayCall("DELETE", settings_.registration);
    } catch (const Error& e) {
      logger_.log(std::string("dispatcher: deregister failed: ") + e.what());
    }
  }

 private:
  const Settings settings_;
  LineLogger& logger_;
  net::HttpFactory& relayHttp_;
  net::HttpFactory& matrixHttp_;
  std::shared_ptr<CancellationToken> termStop_;
  std::unique_ptr<RelayRefresher> refresher_;
  std::thread chat_;
  std::thread reconciling_;
};

// `dispatcher run --store`: one replica among several on a shared PostgreSQL store. It takes
// its port, then takes part in the election; while it leads, it routes, registers with the relay,
// runs the chat loop and drains (RunDuties); otherwise it answers from the store and passes
// work to the leader.
void runShared(const DispatcherRunOptions& options, const std::string& selfURL,
               const std::function<DispatcherConfig()>& makeConfig,
               const std::vector<SlotConfig>& slots, const std::string& dispatchSecret,
               const std::shared_ptr<metrics::Registry>& registry, const SlotEnvironment& env,
               LineLogger& logger, cli::Deps& deps, net::HttpFactory& relayHttp,
               net::HttpFactory& matrixHttp, service::Service& service,
               service::Readiness& readiness, const DispatcherRunEnvironment& environment) {
  // Where the other replicas reach this one; --self-url may name a service in front of all.
  const std::string ownUrl =
      !options.replicaUrl.empty() ? options.replicaUrl
      : options.selfURL.empty()
          ? selfURL
          : service::Service::lanBaseUrl(options.port, environment.lanIP, "detecting LAN IP");
  const std::string syncToken = matrixSyncToken(options, env, logger);
  auto duties = std::make_shared<RunDuties>(
      RunDuties::Settings{
          .config = makeConfig,
          .noRelay = options.noRelay,
          .relay = options.relay,
          .registration = AgentRegistration{options.repo, 0, "", selfURL + "/wakeup"},
          .homeserver = options.matrixHomeserver,
          .syncToken = syncToken,
          .reconcile = options.reconcileInterval.count() > 0,
          .relayCurrent = readiness.relayCurrent()},
      logger, relayHttp, matrixHttp);
  const std::string holder = store::newHolderId();
  auto replica = std::make_shared<store::Replica>(
      store::ReplicaOptions{
          .target = options.store,
          .repo = options.repo,
          .holder = holder,
          .url = ownUrl,
          .selfUrl = selfURL,
          .ttl = options.leaseTtl,
          .slots = slots,
          .queueLimit = static_cast<std::size_t>(options.queueLimit),
          .taskDeadline = std::chrono::duration_cast<std::chrono::seconds>(options.taskDeadline),
          .forgeWebUrl = std::string(withoutTrailingSlashes(options.forgejoUrl)),
          .dispatchSecret = dispatchSecret,
          .forwardClient = deps.http.client(kForwardTimeout, net::Redirects::kDontFollow),
          .metrics = registry,
          .now = localNow,
          .log = [&logger](const std::string& line) { logger.log(line); }},
      *duties);
  // Stopped (stepping down, resigning) once the requests in flight ended, and on any way out.
  service.afterRequests([replica, duties] { replica->stop(); });
  struct StopAtEnd {
    std::shared_ptr<store::Replica> replica;
    ~StopAtEnd() { replica->stop(); }
  } stopAtEnd{replica};
  const int schema = store::latestSchemaVersion();
  if (replica->migratedFrom() < schema) {
    logger.log(fmt::format("dispatcher: store: schema migrated from version {} to {}",
                           replica->migratedFrom(), schema));
  }
  logger.log(fmt::format("dispatcher: store: replica {} at {}, leader lease {}", holder, ownUrl,
                         formatDuration(options.leaseTtl)));
  readiness.add("store", [replica]() -> std::optional<std::string> {
    if (replica->storeReachable()) return std::nullopt;
    return "the database has not answered within the leader lease";
  });

  net::HttpServerOptions serverOptions;
  serverOptions.host = options.listen;
  serverOptions.port = options.port;
  serverOptions.maxBodyBytes = kMaxRequestBytes;
  serverOptions.idleTimeout = std::nullopt;
  net::Router routes = replica->router();
  readiness.addRoutes(routes);
  auto server = std::make_shared<net::HttpServer>(std::move(routes), serverOptions);
  server->start();
  if (options.noRelay) {
    logger.log("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled");
  }
  replica->start();
  service.stopOnSignal(server);
  logger.log(fmt::format("dispatcher: listening on :{}", options.port));
  service.serve(*server);
}

}  // namespace

void runDispatcher(const DispatcherRunOptions& options, cli::Deps& deps,
                   const DispatcherRunEnvironment& environment) {
  const SlotEnvironment& env = deps.env;
  LineLogger logger(deps.err);
  logger.setFormat(parseLogFormat(options.logFormat), "dispatcher");

  if (options.queueLimit < 1) {
    throw Error(fmt::format("invalid --queue-limit {}: expected 1 or more", options.queueLimit));
  }
  const bool shared = !options.store.empty();
  if (shared && options.stateFileGiven) {
    throw Error("--store and --state-file cannot be used together: the state is kept in one place");
  }
  if (shared && options.leaseTtl < std::chrono::seconds(1)) {
    throw Error(fmt::format("invalid --lease-ttl {}: expected 1s or more",
                            formatDuration(options.leaseTtl)));
  }
  if (options.taskDeadline.count() < 0 ||
      (options.taskDeadline.count() > 0 && options.taskDeadline < std::chrono::seconds(1))) {
    throw Error(fmt::format("invalid --task-deadline {}: expected 1s or more (0 for none)",
                            formatDuration(options.taskDeadline)));
  }
  if (options.reconcileInterval.count() != 0 && options.reconcileInterval < kMinReconcileInterval) {
    throw Error(fmt::format("invalid --reconcile-interval {}: expected {} or more (0: off)",
                            formatDuration(options.reconcileInterval),
                            formatDuration(kMinReconcileInterval)));
  }
  if (options.maxPerRequester < 0) {
    throw Error(fmt::format("invalid --max-per-requester {}: expected 0 (no limit) or more",
                            options.maxPerRequester));
  }
  std::vector<SlotConfig> slots = parseSlotFlags(options.slots);
  applyAllSlotTokens(slots, options, env, logger);
  applySlotMatrixRooms(slots, options.slotMatrixRooms);

  const std::string token = forgeToken(options, env);

  const std::string selfURL =
      options.selfURL.empty()
          ? service::Service::lanBaseUrl(options.port, environment.lanIP, "detecting LAN IP")
          : options.selfURL;
  const std::string registrationUrl = selfURL + "/wakeup";
  const std::string botToken = matrixBotToken(options, env);

  if (options.matrixRoomRouting != "any" && options.matrixRoomRouting != "bound") {
    throw Error(fmt::format("invalid --matrix-room-routing {}: expected any or bound",
                            quote(options.matrixRoomRouting)));
  }
  const std::string dispatchSecret = loadDispatchSecret(options.dispatchSecretFile, env);

  // GET /metrics: the dispatcher's own families and its calls of slots, forge, relay and chat.
  auto registry = std::make_shared<metrics::Registry>();
  const net::UpstreamMetrics upstream = net::declareUpstreamMetrics(*registry);
  net::InstrumentedHttpFactory slotHttp(deps.http, "slot", upstream);
  net::InstrumentedHttpFactory forgeHttp(deps.http, "forge", upstream);
  net::InstrumentedHttpFactory relayHttp(deps.http, "relay", upstream);
  net::InstrumentedHttpFactory matrixHttp(deps.http, "matrix", upstream);

  // Before any thread starts. Until serving starts, a signal simply ends the process.
  service::Service service({.shuttingDown = "dispatcher: shutting down...",
                            .deregistered = "",
                            .deregisterFailed = "dispatcher: deregister failed: ",
                            .chatExited = "dispatcher: matrix sync exited: "},
                           [&logger](const std::string& line) { logger.log(line); });
  // GET /livez and /readyz: ready while the state file can be written and the relay
  // registration is current.
  service::Readiness readiness(service.stopping());
  if (!shared && !options.stateFile.empty()) {
    const size_t slash = options.stateFile.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : options.stateFile.substr(0, slash);
    readiness.add("state file", [check = std::make_shared<service::FolderWritable>(folder)] {
      return (*check)();
    });
  }
  // With a shared store only the leader is registered; a follower is ready all the same (it
  // passes requests to the leader).
  if (!shared && !options.noRelay) readiness.add("relay registration", readiness.relayCheck());

  // Slot calls and forge comments of requests that overrun the shutdown's grace are cut off.
  auto commenter = std::make_shared<HttpCommenter>(
      options.forgejoUrl, token,
      std::shared_ptr<net::HttpDoer>(forgeHttp.cancellableClient(
          kCommentTimeout, net::Redirects::kFollow, service.overdue())));
  std::shared_ptr<WriteAccessCheck> writeAccess;
  if (options.requireWriteAccess) {
    writeAccess = std::make_shared<WriteAccessCheck>(
        std::shared_ptr<net::HttpDoer>(forgeHttp.cancellableClient(
            kCommentTimeout, net::Redirects::kFollow, service.overdue())),
        options.forgejoUrl, token);
    logger.log("dispatcher: routing /claude comments only from users with write access");
  }
  std::shared_ptr<net::HttpDoer> slotClient =
      slotHttp.cancellableClient(kSlotTimeout, net::Redirects::kSameOrigin, service.overdue());
  // With slot health the background probe's rounds end at once when the shutdown begins; like
  // the identity check, a probe follows no redirect to another host.
  std::shared_ptr<net::HttpDoer> probeClient =
      options.slotHealth
          ? std::shared_ptr<net::HttpDoer>(deps.http.cancellableClient(
                kStatusProbeTimeout, net::Redirects::kSameOrigin, service.stopping()))
          : std::shared_ptr<net::HttpDoer>(deps.http.client(kStatusProbeTimeout));
  const auto deadline = std::chrono::duration_cast<std::chrono::seconds>(options.taskDeadline);
  ReconcileSettings reconcile;
  if (options.reconcileInterval.count() > 0) {
    // Its listing ends at once when shutdown begins.
    reconcile = {.interval = std::chrono::duration_cast<std::chrono::milliseconds>(
                     options.reconcileInterval),
                 .forge = std::shared_ptr<net::HttpDoer>(forgeHttp.cancellableClient(
                     kCommentTimeout, net::Redirects::kFollow, service.stopping())),
                 .forgeUrl = std::string(withoutTrailingSlashes(options.forgejoUrl)),
                 .token = token};
  }
  auto makeConfig = [&options, selfURL, botToken, slots, commenter, dispatchSecret, writeAccess,
                     slotClient, probeClient, reconcile, deadline, &logger, shared] {
    DispatcherConfig config{
        .repo = options.repo,
        .selfUrl = selfURL,
        .relayUrl = options.relay,
        .matrixBotToken = botToken,
        .slots = slots,
        .commenter = commenter,
        .stateFile = shared ? std::string() : options.stateFile,
        .roomBoundMatrix = options.matrixRoomRouting == "bound",
        .writeAccess = writeAccess,
        .dispatchSecret = dispatchSecret,
        .statusPage = {std::string(withoutTrailingSlashes(options.forgejoUrl)), probeClient},
        .seams = {}};
    config.queueLimit = static_cast<std::size_t>(options.queueLimit);
    config.drainAll = options.drainAll;
    config.cancelQueued = options.cancelQueued;
    config.slotHealth = options.slotHealth;
    config.taskDeadline = deadline;
    config.maxPerRequester = static_cast<std::size_t>(options.maxPerRequester);
    config.fairDrain = options.fairDrain;
    config.reconcile = reconcile;
    config.seams.slotClient = slotClient;
    config.seams.log = [&logger](const std::string& line) { logger.log(line); };
    return config;
  };
  if (!dispatchSecret.empty()) {
    logger.log("dispatcher: signing deliveries to slots");
    logger.log(
        "dispatcher: /slot/free and /slot/opened-pr take signed requests only, /broadcast "
        "signed ones or loopback's");
  }
  if (shared) {
    runShared(options, selfURL, makeConfig, slots, dispatchSecret, registry, env, logger, deps,
              relayHttp, matrixHttp, service, readiness, environment);
    return;
  }
  DispatcherConfig config = makeConfig();
  config.seams.metrics = registry;
  auto dispatcher = std::make_shared<Dispatcher>(std::move(config));
  // The reconciliation thread, when there is one, ends before the drains it may start are
  // waited for.
  auto reconciling = std::make_shared<std::thread>();
  service.afterRequests([reconciling] {
    if (reconciling->joinable()) reconciling->join();
  });
  // Drains started by requests end before the process does.
  service.afterRequests([dispatcher] {
    dispatcher->stopBackground();
    dispatcher->waitForDrains();
  });

  dispatcher->load();
  if (options.slotHealth) {
    logger.log(fmt::format(
        "dispatcher: probing every slot's /healthz every {}; routing passes over a slot whose "
        "last check failed less than {} ago",
        formatDuration(kProbeInterval), formatDuration(kRecentFailure)));
  }
  if (deadline.count() > 0) {
    logger.log(fmt::format("dispatcher: a slot busy for longer than {} is stopped and freed",
                           formatDuration(deadline)));
  }
  // The first round of probes before the first drain, so that it knows the slots already.
  dispatcher->startBackground();
  dispatcher->startDrain();

  net::HttpServerOptions serverOptions;
  serverOptions.host = options.listen;
  serverOptions.port = options.port;
  // /wakeup reads only its first 64 KiB, but the server would hold a whole body in memory.
  serverOptions.maxBodyBytes = kMaxRequestBytes;
  serverOptions.idleTimeout = std::nullopt;  // no read or write time-outs
  net::Router routes = dispatcher->Router();
  readiness.addRoutes(routes);
  auto server = std::make_shared<net::HttpServer>(std::move(routes), serverOptions);
  // The port is taken before the relay or the chat homeserver hears of this dispatcher: a
  // start that cannot listen ends here, having promised nothing.
  server->start();

  if (options.noRelay) {
    logger.log("dispatcher: --no-relay set — skipping relay registration; Forgejo events disabled");
  } else {
    // Not ready until the relay has the registration.
    readiness.relayCurrent()->store(false);
    service.registerWithRelay(
        relayHttp, options.relay, AgentRegistration{options.repo, 0, "", registrationUrl},
        [&logger, current = readiness.relayCurrent(), relay = options.relay,
         registrationUrl](const std::exception* failure) {
          current->store(failure == nullptr);
          if (failure == nullptr) {
            logger.log(fmt::format("dispatcher: relay registration refreshed relay={} url={}",
                                   relay, registrationUrl));
          } else {
            logger.log(std::string("dispatcher: relay re-register failed: ") + failure->what());
          }
        });
    readiness.relayCurrent()->store(true);
    logger.log(fmt::format("dispatcher: registered wildcard with relay relay={} repo={} url={}",
                           options.relay, options.repo, registrationUrl));
  }

  if (std::string syncToken = matrixSyncToken(options, env, logger); !syncToken.empty()) {
    startMatrixLoop(options.matrixHomeserver, syncToken, dispatcher, logger, matrixHttp, service);
  }

  if (options.reconcileInterval.count() > 0) {
    *reconciling = std::thread([dispatcher, stop = service.stopping()] {
      sys::guardThread("the dispatcher's reconciliation", [&] { dispatcher->reconcile(*stop); });
    });
  }

  service.stopOnSignal(server);
  // Once it listens, registered and with its chat loop running: the line an operator waits for.
  logger.log(fmt::format("dispatcher: listening on :{}", options.port));
  service.serve(*server);
}

}  // namespace vorna::dispatcher
