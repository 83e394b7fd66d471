#include "store/replica.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "base/error.h"
#include "base/metrics.h"
#include "base/text.h"
#include "dispatcher/state_json.h"
#include "net/dispatch_signature.h"
#include "store/dispatcher_tables.h"
#include "store/schema.h"
#include "sys/out_of_memory.h"

namespace vorna::store {
namespace {

using Clock = std::chrono::steady_clock;
using dispatcher::DispatcherState;

constexpr std::chrono::milliseconds kFirstBackoff{100};
// How often a follower's views read the store at most, whatever the rate of requests.
constexpr std::chrono::seconds kStoredViewMaxAge{1};
// A takeover that could not load, or a registration that failed, is tried again after this.
constexpr std::chrono::seconds kRetryPause{1};
constexpr int kRetryAfterSeconds = 2;
constexpr std::chrono::seconds kFollowerPoll{1};
// Requests a follower passes to the leader at once; beyond it 503 with Retry-After.
constexpr int kMaxForwarding = 256;

// The paths a replica answers; the work-bearing ones are passed to the leader by a follower.
const char* const kPaths[] = {"/wakeup", "/slot/free", "/slot/opened-pr",  "/broadcast",
                              "/pause",  "/resume",    "/operator/cancel", "/operator/free",
                              "/slots",  "/queue",     "/healthz",         "/metrics",
                              "/",       "/status",    "/status.json"};

net::ServerResponse unavailable(const std::string& why) {
  net::ServerResponse out = net::ServerResponse::text(503, why + "\n");
  out.headers.push_back({"Retry-After", std::to_string(kRetryAfterSeconds)});
  return out;
}

net::ServerResponse jsonAnswer(const JsonRecord& value) {
  net::ServerResponse out;
  out.headers.push_back({"Content-Type", "application/json"});
  out.body = toJson(value) + "\n";
  return out;
}

std::string hostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  return name;
}

}  // namespace

std::string newHolderId() {
  std::random_device random;
  const uint64_t part = (static_cast<uint64_t>(random()) << 32) ^ random();
  return fmt::format("{}-{}-{:012x}", hostName(), ::getpid(), part & 0xffffffffffffULL);
}

Replica::Replica(ReplicaOptions options, LeaderDuties& duties)
    : options_(std::move(options)),
      duties_(duties),
      lease_({options_.repo, options_.holder, options_.url, options_.ttl}) {
  try {
    leaseDb_ = std::make_unique<Connection>(options_.target);
    migratedFrom_ = migrate(*leaseDb_);
    // Rows of processes long gone.
    leaseDb_->exec(
        "DELETE FROM vorna_replica WHERE repo = $1 AND seen_at < clock_timestamp() - interval "
        "'1 day'",
        {options_.repo});
    storeDb_ = std::make_shared<SharedConnection>(options_.target);
    readDb_ = std::make_shared<SharedConnection>(options_.target);
  } catch (const Error& e) {
    throw wrap("opening the store", e);
  }
  if (options_.metrics) {
    auto epoch = epochGauge_;
    using Samples = std::vector<std::pair<metrics::LabelValues, double>>;
    // A term's dispatcher counts its own families; these are the process's, leader or not.
    metrics::addBuildInfo(*options_.metrics);
    options_.metrics->gauge("vorna_dispatcher_leader",
                            "1 while this dispatcher leads (routes) on the shared store, else 0.",
                            {}, [epoch] {
                              return Samples{{{}, epoch->load() != 0 ? 1.0 : 0.0}};
                            });
    options_.metrics->gauge("vorna_dispatcher_epoch",
                            "The leadership epoch this dispatcher routes in (0: it follows).", {},
                            [epoch] {
                              return Samples{{{}, static_cast<double>(epoch->load())}};
                            });
  }
}

Replica::~Replica() { stop(); }

void Replica::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  leaseThread_ =
      std::thread([this] { sys::guardThread("the leader lease", [this] { leaseLoop(); }); });
  dutyThread_ =
      std::thread([this] { sys::guardThread("the leader duties", [this] { dutyLoop(); }); });
}

void Replica::stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_ || stopped_) return;
    stopped_ = true;
    stopDuties_ = true;
    changed_.notify_all();
  }
  dutyThread_.join();  // steps down, withdrawing the registration, while the lease still runs
  {
    std::lock_guard lock(mu_);
    stopLease_ = true;
    changed_.notify_all();
  }
  leaseThread_.join();
  try {
    if (leaseDb_->broken()) leaseDb_->reconnect();
    const std::optional<int64_t> led = lease_.epoch();
    lease_.resign(*leaseDb_);
    leaseDb_->exec("DELETE FROM vorna_replica WHERE repo = $1 AND holder = $2",
                   {options_.repo, options_.holder});
    if (led) options_.log(fmt::format("dispatcher: resigned the leader lease (epoch {})", *led));
  } catch (const std::exception& e) {
    options_.log(std::string("dispatcher: resigning the leader lease failed: ") + e.what());
  }
}

std::optional<int64_t> Replica::leaseStep(std::optional<int64_t> resumeEpoch) {
  Connection& db = *leaseDb_;
  std::optional<int64_t> held = resumeEpoch ? lease_.resume(db, *resumeEpoch) : lease_.step(db);
  int64_t ended = 0;
  {
    std::lock_guard lock(mu_);
    ended = endedEpoch_;
  }
  if (held && *held <= ended) {
    // A term that ended here (a refused save, a lease thought lost, a shutdown) never resumes
    // with the same epoch: its fenced writes could pass again. Give it up; the next round
    // elects anew.
    lease_.resign(db);
    options_.log(fmt::format("dispatcher: resigned the leader lease (epoch {})", *held));
    held.reset();
  }
  db.exec(
      "INSERT INTO vorna_replica (repo, holder, url, self_url, started_at, seen_at)"
      " VALUES ($1, $2, $3, $4, clock_timestamp(), clock_timestamp())"
      " ON CONFLICT (repo, holder) DO UPDATE SET url = excluded.url,"
      " self_url = excluded.self_url, seen_at = excluded.seen_at",
      {options_.repo, options_.holder, options_.url, options_.selfUrl});
  const std::optional<LeaderRow> leader = currentLeader(db, options_.repo);
  Rows rows = db.exec(
      "SELECT holder, url, self_url,"
      " floor(extract(epoch FROM clock_timestamp() - seen_at))::bigint FROM vorna_replica"
      " WHERE repo = $1 AND seen_at > clock_timestamp() - $2::bigint * interval '1 millisecond'"
      " ORDER BY started_at, holder",
      {options_.repo, std::to_string(3 * options_.ttl.count())});
  Cluster cluster;
  if (leader && leader->current) cluster.leader = leader;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool leading = cluster.leader && cluster.leader->holder == rows.text(i, 0);
    if (leading) cluster.leaderSelfUrl = rows.text(i, 2);
    cluster.replicas.push_back(
        {rows.text(i, 0), rows.text(i, 1), leading, std::max<int64_t>(rows.integer(i, 3), 0)});
  }
  std::lock_guard lock(mu_);
  cluster_ = std::move(cluster);
  return held;
}

void Replica::leaseLoop() {
  std::optional<int64_t> resume;
  std::chrono::milliseconds backoff = kFirstBackoff;
  bool outage = false;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopLease_) return;
      wake_ = false;
    }
    const Clock::time_point started = Clock::now();
    // A follower looks for a lease to take at least every second, so that a resignation is
    // taken up at once.
    std::chrono::milliseconds pause =
        std::min<std::chrono::milliseconds>(lease_.renewInterval(), kFollowerPoll);
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      stopping = stopDuties_;
    }
    if (stopping) {
      // Shutting down: the lease is never taken again, and given up as soon as the term
      // ended (the relay registration withdrawn first), so a follower takes over at once.
      const std::optional<int64_t> held = lease_.epoch();
      int64_t ended = 0;
      {
        std::lock_guard lock(mu_);
        ended = endedEpoch_;
      }
      if (held && *held <= ended) {
        try {
          if (leaseDb_->broken()) leaseDb_->reconnect();
          lease_.resign(*leaseDb_);
          options_.log(fmt::format("dispatcher: resigned the leader lease (epoch {})", *held));
        } catch (const std::exception& e) {
          options_.log(std::string("dispatcher: resigning the leader lease failed: ") + e.what());
        }
      }
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, pause, [&] { return stopLease_ || wake_; });
      continue;
    }
    try {
      if (leaseDb_->broken()) leaseDb_->reconnect();
      std::optional<int64_t> held = leaseStep(resume);
      resume.reset();
      if (outage) options_.log("dispatcher: the store answers again");
      outage = false;
      backoff = kFirstBackoff;
      std::lock_guard lock(mu_);
      if (held && *held <= endedEpoch_) held.reset();
      elected_ = held;
      // Its lease runs out on the database's clock a TTL after the renewal reached it, which
      // was after `started`; a tenth of the TTL spares the difference of the two clocks' rates.
      if (held) {
        leaseValidUntil_ = started + options_.ttl * 9 / 10;
        pause = lease_.renewInterval();
      }
      lastContact_ = Clock::now();
      contacted_ = true;
      changed_.notify_all();
    } catch (const std::exception& e) {
      if (!outage) {
        options_.log(std::string("dispatcher: store: ") + e.what() + " (trying again)");
      }
      outage = true;
      std::lock_guard lock(mu_);
      if (elected_ && Clock::now() >= leaseValidUntil_) {
        elected_.reset();
        changed_.notify_all();
      }
      // Once connected again, the epoch held is renewed if its lease still runs.
      resume = elected_;
      pause = backoff;
      backoff = std::min(backoff * 2, lease_.renewInterval());
      if (elected_) {
        pause = std::min(
            pause, std::chrono::ceil<std::chrono::milliseconds>(leaseValidUntil_ - Clock::now()));
      }
    }
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::max(pause, std::chrono::milliseconds(1)),
                      [&] { return stopLease_ || wake_; });
  }
}

void Replica::dutyLoop() {
  Clock::time_point retryAt{};
  for (;;) {
    std::optional<int64_t> want;
    bool expired = false;
    {
      std::unique_lock lock(mu_);
      const auto due = [&] {
        if (stopDuties_) return true;
        const int64_t have = term_ ? term_->epoch : 0;
        if (elected_.value_or(0) != have && Clock::now() >= retryAt) return true;
        return term_ != nullptr && Clock::now() >= leaseValidUntil_;
      };
      Clock::time_point until = Clock::now() + kRetryPause;
      if (term_) until = std::min(until, leaseValidUntil_);
      if (retryAt > Clock::now()) until = std::min(until, retryAt);
      changed_.wait_until(lock, until, due);
      if (stopDuties_) break;
      expired = term_ != nullptr && Clock::now() >= leaseValidUntil_;
      if (expired && elected_ == term_->epoch) elected_.reset();
      want = elected_;
    }
    if (term_ && want.value_or(0) != term_->epoch) {
      stepDown(expired ? "its lease could not be renewed in time"
               : want  ? "a new term began"
                       : "it lost its lease",
               false);
    }
    if (!term_ && want && Clock::now() >= retryAt) {
      takeOver(*want);
      if (!term_) retryAt = Clock::now() + kRetryPause;
    }
    if (term_ && !term_->registered) {
      try {
        duties_.registerWithRelay();
        term_->registered = true;
        registrationOut_ = true;
      } catch (const std::exception&) {
        // Said once, at the takeover; tried again every second while it leads.
      }
    }
    if (!term_ && registrationOut_) {
      // A past term's registration: withdrawn once another leader with another address is
      // known; kept while nobody leads (what it brings is passed on) and dropped from mind
      // when the leader was given the same address (it is the leader's now).
      Cluster cluster;
      {
        std::lock_guard lock(mu_);
        cluster = cluster_;
      }
      if (cluster.leader && cluster.leader->holder != options_.holder) {
        if (cluster.leaderSelfUrl != options_.selfUrl) duties_.withdraw();
        registrationOut_ = false;
      }
    }
  }
  if (term_) stepDown("shutting down", true);
}

void Replica::takeOver(int64_t epoch) {
  options_.log(fmt::format("dispatcher: elected leader of {} with epoch {}; loading the state",
                           options_.repo, epoch));
  DispatcherState state;
  try {
    state = storeDb_->read([&](Connection& db) { return loadDispatcherState(db, options_.repo); });
  } catch (const std::exception& e) {
    options_.log(std::string("dispatcher: takeover: loading the state failed: ") + e.what());
    return;
  }
  auto store = termStore(storeDb_, Fence{options_.repo, options_.holder, epoch}, std::move(state),
                         options_.log, [this, epoch] { refused(epoch); });
  std::shared_ptr<dispatcher::Dispatcher> d = duties_.newTerm(std::move(store), epoch);
  d->load();
  // The background probe's first round before the first drain, as at a start.
  d->startBackground();
  {
    std::lock_guard lock(mu_);
    if (elected_ != epoch || stopDuties_ || epoch <= endedEpoch_) {
      options_.log(fmt::format("dispatcher: epoch {} ended before its takeover was done", epoch));
      endedEpoch_ = std::max(endedEpoch_, epoch);
      return;
    }
  }
  auto term = std::make_shared<Term>(Term{epoch, d, d->Router(), false});
  term_ = term;
  {
    std::lock_guard lock(servingMu_);
    serving_ = term;
  }
  epochGauge_->store(epoch);
  options_.log(fmt::format("dispatcher: leading {} with epoch {}", options_.repo, epoch));
  try {
    duties_.registerWithRelay();
    term->registered = true;
    registrationOut_ = true;
  } catch (const std::exception& e) {
    options_.log(std::string("dispatcher: registering with relay: ") + e.what() +
                 " (trying again every second)");
  }
  duties_.startLoops(d);
  d->startDrain();
}

void Replica::stepDown(const std::string& reason, bool clean) {
  std::shared_ptr<Term> term = std::move(term_);
  term_.reset();
  {
    std::lock_guard lock(servingMu_);
    if (serving_ == term) serving_.reset();
  }
  epochGauge_->store(0);
  {
    std::lock_guard lock(mu_);
    endedEpoch_ = std::max(endedEpoch_, term->epoch);
    if (elected_ == term->epoch) elected_.reset();
    wake_ = true;  // the lease thread gives the epoch up at once
    changed_.notify_all();
  }
  options_.log(
      fmt::format("dispatcher: stepping down as leader (epoch {}): {}", term->epoch, reason));
  duties_.endTerm();
  term->dispatcher->stopBackground();
  if (clean && registrationOut_) {
    duties_.withdraw();
    registrationOut_ = false;
  }
  term->dispatcher->waitForDrains();
}

void Replica::refused(int64_t epoch) {
  bool first = false;
  {
    std::lock_guard lock(servingMu_);
    if (serving_ && serving_->epoch == epoch) {
      serving_.reset();
      first = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    endedEpoch_ = std::max(endedEpoch_, epoch);
    if (elected_ == epoch) elected_.reset();
    wake_ = true;
    changed_.notify_all();
  }
  if (first) {
    options_.log(fmt::format(
        "dispatcher: the store refused a save of epoch {}: no longer the leader, stepping down",
        epoch));
  }
}

std::shared_ptr<Replica::Term> Replica::serving() const {
  std::lock_guard lock(servingMu_);
  return serving_;
}

int64_t Replica::leadingEpoch() const {
  const std::shared_ptr<Term> term = serving();
  return term ? term->epoch : 0;
}

bool Replica::storeReachable() const {
  std::lock_guard lock(mu_);
  return contacted_ && Clock::now() - lastContact_ < options_.ttl;
}

dispatcher::LeadershipStatus Replica::leadership() const {
  const bool leading = serving() != nullptr;
  std::lock_guard lock(mu_);
  dispatcher::LeadershipStatus out;
  out.role = leading ? "leader" : "follower";
  out.holder = options_.holder;
  if (cluster_.leader) {
    out.leaderHolder = cluster_.leader->holder;
    out.leaderUrl = cluster_.leader->url;
    out.epoch = cluster_.leader->epoch;
  }
  out.replicas = cluster_.replicas;
  return out;
}

net::Router Replica::router() {
  net::Router router;
  for (const char* path : kPaths) {
    router.handle(path, [this](const net::ServerRequest& request) {
      if (std::shared_ptr<Term> term = serving()) return lead(term, request);
      return follow(request);
    });
  }
  return router;
}

net::ServerResponse Replica::lead(const std::shared_ptr<Term>& term,
                                  const net::ServerRequest& request) {
  if (request.path == "/status.json") {
    return dispatcher::statusJson(request, [&] {
      dispatcher::StatusView view = term->dispatcher->statusView();
      view.leadership = leadership();
      return view;
    });
  }
  if (request.path == "/metrics") {
    net::ServerResponse response = term->router.serve(request);
    if (response.status == 200 && options_.metrics) response.body += options_.metrics->render();
    return response;
  }
  if (!request.header(kForwardedHeader).empty()) {
    // Passed on by a replica: it came from wherever that one's caller was, never from here.
    net::ServerRequest passed = request;
    passed.remoteAddress = "[passed on from " + request.remoteAddress + "]:0";
    return term->router.serve(passed);
  }
  return term->router.serve(request);
}

net::ServerResponse Replica::follow(const net::ServerRequest& request) {
  const std::string& path = request.path;
  if (path == "/healthz") return {};
  if (path == "/" || path == "/status") return dispatcher::statusPage(request);
  const bool reading =
      path == "/slots" || path == "/queue" || path == "/status.json" || path == "/metrics";
  if (!reading) return passToLeader(request);
  if (request.method != "GET" &&
      (path == "/slots" || path == "/queue" || request.method != "HEAD")) {
    return net::ServerResponse::text(405, "method not allowed\n");
  }
  if (path == "/metrics") {
    net::ServerResponse out;
    out.headers.push_back({"Content-Type", std::string(metrics::kContentType)});
    if (options_.metrics) out.body = options_.metrics->render();
    return out;
  }
  try {
    if (path == "/status.json") {
      dispatcher::StatusView view = followerStatus();
      return dispatcher::statusJson(request, [&] { return view; });
    }
    const DispatcherState table = stored().table;
    if (path == "/slots") {
      return jsonAnswer(dispatcher::slotsReply(table.slots, table.queue.size()));
    }
    return jsonAnswer(dispatcher::queueReply(table.queue));
  } catch (const std::exception&) {
    return unavailable("the store cannot be read");
  }
}

net::ServerResponse Replica::passToLeader(const net::ServerRequest& request) {
  if (!request.header(kForwardedHeader).empty()) {
    // Never passed on twice: two replicas that each took the other for the leader would send
    // it round for ever.
    return unavailable("not the leader (this request was passed on once already)");
  }
  Cluster cluster;
  {
    std::lock_guard lock(mu_);
    cluster = cluster_;
  }
  if (!cluster.leader || cluster.leader->holder == options_.holder || cluster.leader->url.empty()) {
    return unavailable("no leader known; try again shortly");
  }
  // Each request passed on holds a worker until the leader answers: a flood of them must not
  // take them all.
  struct InFlight {
    std::atomic<int>& count;
    explicit InFlight(std::atomic<int>& c) : count(c) { ++count; }
    ~InFlight() { --count; }
  } inFlight(forwarding_);
  if (inFlight.count.load() > kMaxForwarding) {
    return unavailable("too many requests waiting for the leader");
  }
  // An address given with a trailing slash ("http://host:8080/") would make every path "//…".
  const std::string leaderUrl(withoutTrailingSlashes(cluster.leader->url));
  net::HttpRequest out;
  out.method = request.method;
  out.url = leaderUrl + request.path;
  out.body = request.body;
  for (const std::string_view name :
       {std::string_view("Content-Type"), net::kSignatureTimeHeader, net::kSignatureHeader,
        net::kDeliveryHeader, net::kRecipientHeader}) {
    if (std::string value = request.header(name); !value.empty()) {
      out.headers.push_back({std::string(name), std::move(value)});
    }
  }
  // A broadcast from this machine passes here unsigned (the operator controls never do); the
  // leader sees it come from elsewhere, so it goes on signed by this replica, which holds the
  // same secret.
  if (request.path == "/broadcast" && !options_.dispatchSecret.empty() && request.fromLoopback() &&
      request.header(net::kSignatureHeader).empty()) {
    for (net::HttpHeader& header : net::signatureHeaders(
             options_.dispatchSecret, net::kDispatcherRecipient, request.body, options_.now().at)) {
      out.headers.push_back(std::move(header));
    }
  }
  out.headers.push_back({std::string(kForwardedHeader), options_.holder});
  net::HttpResponse answer;
  try {
    answer = options_.forwardClient->send(out);
  } catch (const std::exception& e) {
    options_.log(fmt::format("dispatcher: passing {} to the leader at {} failed: {}", request.path,
                             leaderUrl, e.what()));
    // Only a request the leader never received whole may be sent again: the connection was
    // refused, or it broke before all of the request was written. Once it was sent, the
    // leader may have acted on it before it went (a dispatch delivered, a slot freed): a
    // sender that tried again after a 503 would have it done twice.
    const std::string_view why = e.what();
    if (why.find("Couldn't connect to server") != std::string_view::npos ||
        why.find("Failure when sending data to the peer") != std::string_view::npos) {
      return unavailable("the leader did not answer; try again shortly");
    }
    return net::ServerResponse::text(
        502, "the leader took the request but did not answer; it may have been acted on\n");
  }
  net::ServerResponse response;
  response.status = answer.status;
  for (const char* name : {"Content-Type", "Retry-After"}) {
    if (std::string value = answer.header(name); !value.empty()) {
      response.headers.push_back({name, std::move(value)});
    }
  }
  response.body = std::move(answer.body);
  return response;
}

Replica::Stored Replica::stored() {
  std::lock_guard lock(readMu_);
  // One read a second at most, whatever the rate of requests; a failure is kept as long, so
  // that a flood of reads while the database is away neither reaches it nor floods the log.
  if (Clock::now() - storedAt_ < kStoredViewMaxAge) {
    if (storedFailure_) throw Error(*storedFailure_);
    if (stored_) return *stored_;
  }
  storedAt_ = Clock::now();
  try {
    Stored out;
    readDb_->read([&](Connection& db) {
      const DispatcherState fromStore = loadDispatcherState(db, options_.repo);
      // The store keeps no configuration: the slots are this process's (the same flags as the
      // leader's), with what the store says of each.
      for (const dispatcher::SlotConfig& config : options_.slots) {
        dispatcher::SlotState slot;
        if (auto it = fromStore.slots.find(config.name); it != fromStore.slots.end()) {
          slot = it->second;
        }
        slot.config = config;
        out.table.slots[config.name] = std::move(slot);
      }
      out.table.queue = fromStore.queue;
      out.settings = storedSettings(db, options_.repo).value_or(dispatcher::RoutingSettings{});
    });
    // The leader's decisions as it keeps them, newest first as the views show them.
    const std::vector<dispatcher::DecisionRecord> decisions =
        storedDecisions(*readDb_, options_.repo, dispatcher::DecisionLog::kCapacity, options_.log);
    out.decisions.assign(decisions.rbegin(), decisions.rend());
    stored_ = out;
    storedFailure_.reset();
    return out;
  } catch (const std::exception& e) {
    stored_.reset();
    storedFailure_ = e.what();
    options_.log(std::string("dispatcher: reading the store: ") + e.what());
    throw;
  }
}

dispatcher::StatusView Replica::followerStatus() {
  const Stored from = stored();
  dispatcher::StatusView view =
      dispatcher::tableStatusView({.repo = options_.repo,
                                   .slots = from.table.slots,
                                   .queue = from.table.queue,
                                   .queueLimit = options_.queueLimit,
                                   .forgeWebUrl = options_.forgeWebUrl,
                                   .now = options_.now(),
                                   .answers = nullptr,
                                   .decisions = nullptr,
                                   .paused = from.settings.paused,
                                   .pauseReason = from.settings.pauseReason,
                                   .pausedAt = from.settings.pausedAt,
                                   .taskDeadline = options_.taskDeadline});
  view.decisions = from.decisions;
  view.leadership = leadership();
  return view;
}

}  // namespace vorna::store
