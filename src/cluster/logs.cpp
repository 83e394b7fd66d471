#include "cluster/logs.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "base/deployment.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "cluster/logs_loki.h"
#include "sys/signals.h"

namespace vorna::cluster {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

bool looksLikeRegex(std::string_view pod) {
  return pod.find_first_of(".*+?[](){}|^$") != std::string_view::npos;
}

std::unique_ptr<RE2> compileGrep(const std::string& grep) {
  if (grep.empty()) return nullptr;
  RE2::Options options;
  options.set_log_errors(false);
  auto compiled = std::make_unique<RE2>(grep, options);
  if (!compiled->ok()) throw Error("invalid --grep regex: " + compiled->error());
  return compiled;
}

// now - since, held at the ends of the clock's range instead of overflowing.
TimePoint windowStart(TimePoint now, std::chrono::nanoseconds since) {
  using Duration = TimePoint::duration;
  const auto nowCount =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t start = 0;
  if (__builtin_sub_overflow(nowCount, since.count(), &start)) {
    start = since.count() > 0 ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  return TimePoint(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(start)));
}

// A log line made safe for a terminal; the carriage return of a line that ends in one (a line
// written with CRLF) stays as it is.
std::string printableLine(std::string_view line) {
  if (!line.ends_with('\r')) return terminalSafe(line);
  return terminalSafe(line.substr(0, line.size() - 1)) + '\r';
}

class LogPrinter {
 public:
  LogPrinter(std::ostream& out, const RE2* grep) : out_(out), grep_(grep) {}

  // The grep is matched against the printed line, prefix included.
  void print(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (grep_ == nullptr || RE2::PartialMatch(line, *grep_)) out_ << printableLine(line) << '\n';
    }
    out_.flush();
  }

 private:
  std::ostream& out_;
  const RE2* grep_;
};

// Polls for the window since the last poll at every tick until `stop` is cancelled. Ticks
// come every period from the loop's start; one that comes due while a poll runs is taken as
// soon as the poll ends, and any further ones are dropped.
void followLogs(const std::string& lokiUrl, const std::string& query, int limit, TimePoint start,
                LogPrinter& printer, cli::Deps& deps, const CancellationToken& stop) {
  // The log store's client has no time-out, so a poll may hang: the stop ends it at once. The
  // token outlives the loop (its owner holds it), so the client only refers to it.
  const std::unique_ptr<net::HttpDoer> http = deps.http.cancellableClient(
      std::nullopt, net::Redirects::kFollow,
      std::shared_ptr<const CancellationToken>(std::shared_ptr<void>(), &stop));
  const LokiClient loki(*http, lokiUrl);
  TimePoint nextTick = deps.clock.now() + kLogsFollowPeriod;
  while (!stop.cancelled()) {
    for (TimePoint now = deps.clock.now(); now < nextTick; now = deps.clock.now()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - now);
      if (deps.clock.sleepFor(wait, &stop)) return;
    }
    if (stop.cancelled()) return;
    const TimePoint tick = nextTick;
    const TimePoint taken = deps.clock.now();
    while (nextTick <= taken) nextTick += kLogsFollowPeriod;
    try {
      printer.print(loki.lokiQueryRange(query, start, tick, limit));
    } catch (const Error& e) {
      if (stop.cancelled()) return;  // the poll was cut short by the stop: nothing went wrong
      deps.err << "loki poll error: " << e.what() << '\n';
      deps.err.flush();
    }
    // Lines of a window whose poll failed are not asked for again.
    start = tick;
  }
}

}  // namespace

std::string buildLogQuery(const LogsOptions& options) {
  std::vector<std::string> terms;
  if (!options.namespaceName.empty()) terms.push_back("namespace=" + quote(options.namespaceName));
  if (!options.pod.empty()) {
    terms.push_back((looksLikeRegex(options.pod) ? "pod=~" : "pod=") + quote(options.pod));
  }
  if (!options.container.empty()) terms.push_back("container=" + quote(options.container));
  if (terms.empty()) {
    throw Error("at least one of --namespace, --pod, or --container is required");
  }
  std::string query = fmt::format("{{{}}}", fmt::join(terms, ", "));
  if (!options.grep.empty()) query += " |~ " + quote(options.grep);
  return query;
}

std::chrono::nanoseconds parseSinceDuration(std::string_view text) {
  try {
    return parseDuration(text);
  } catch (const Error& e) {
    throw wrap(fmt::format("invalid duration {} (use e.g. 15m, 1h, 2h30m)", quote(text)), e);
  }
}

void runLogs(const LogsOptions& options, cli::Deps& deps,
             const WatchStopSignals& watchStopSignals) {
  const std::string query = buildLogQuery(options);
  const std::chrono::nanoseconds since = parseSinceDuration(options.since);
  const std::unique_ptr<RE2> grep = compileGrep(options.grep);

  const std::unique_ptr<net::HttpDoer> http = deps.http.client(std::nullopt);
  const LokiClient loki(*http, options.lokiUrl, options.tenant);
  LogPrinter printer(deps.out, grep.get());
  const TimePoint now = deps.clock.now();
  const std::vector<std::string> lines =
      loki.lokiQueryRange(query, windowStart(now, since), now, options.limit);
  if (lines.empty() && !options.follow) {
    deps.out << "No logs found.\n";
    return;
  }
  printer.print(lines);
  if (!options.follow) return;
  // The first poll starts where the first window ended, so that lines stamped while that
  // query ran and its lines were printed are not skipped.
  followLogs(options.lokiUrl, query, options.limit, now, printer, deps, watchStopSignals());
}

}  // namespace vorna::cluster

namespace vorna {
namespace {

constexpr const char* kLogsLong =
    "Query the in-cluster Loki instance for pod logs.\n"
    "\n"
    "Builds a LogQL stream selector from the label flags (--namespace, --pod, --container)\n"
    "and prints the matching log lines in chronological order as \"[pod][container] line\".\n"
    "\n"
    "Examples:\n"
    "  vorna logs --namespace agents\n"
    "  vorna logs --namespace agents --pod kube-slot-1-0 --since 30m\n"
    "  vorna logs --namespace agents --container agent --grep 'error|panic'\n"
    "  vorna logs --namespace agents --pod 'kube-slot-.*' --limit 200\n"
    "  vorna logs --namespace agents --follow\n"
    "  vorna logs -n agents -f --grep WAKEUP";

}  // namespace

void registerLogsCommands(cli::Command& root) {
  auto logs = std::make_unique<cli::Command>("logs", "Query Loki for pod logs");
  logs->longHelp = kLogsLong;
  cli::FlagSet& flags = logs->flags();
  const cluster::LogsOptions defaults;
  flags.addString("namespace", "", "Kubernetes namespace", 'n');
  flags.addString("pod", "", "Pod name or regex (e.g. kube-slot-.*)", 'p');
  flags.addString("container", "", "Container name", 'c');
  flags.addString("since", defaults.since, "How far back to fetch logs (e.g. 15m, 1h, 2h30m)");
  flags.addInt("limit", defaults.limit, "Maximum number of log lines to return");
  flags.addString("grep", "", "Regex filter applied to log lines");
  flags.addBool("follow", false, "Stream new log lines every 2s until Ctrl-C", 'f');
  flags.addString("loki-url", deployment().lokiURL, "Loki base URL");
  flags.addString("tenant", deployment().lokiTenant,
                  "Loki tenant sent as X-Scope-OrgID (needed when multi-tenancy is on; "
                  "default $VORNA_LOKI_TENANT, none when empty)");
  logs->run = [](cli::Context& ctx) {
    const cluster::LogsOptions options{.namespaceName = ctx.getString("namespace"),
                                       .pod = ctx.getString("pod"),
                                       .container = ctx.getString("container"),
                                       .since = ctx.getString("since"),
                                       .limit = ctx.getInt("limit"),
                                       .grep = ctx.getString("grep"),
                                       .follow = ctx.getBool("follow"),
                                       .lokiUrl = ctx.getString("loki-url"),
                                       .tenant = ctx.getString("tenant")};
    std::optional<sys::TerminationWatcher> watcher;
    if (options.follow) {
      // Blocked before anything can start a thread, so that the watcher alone receives them;
      // until the loop arms it, a signal ends the command as it would without one.
      sys::blockTerminationSignals();
      watcher.emplace();
    }
    const auto stop = std::make_shared<CancellationToken>();
    cluster::runLogs(options, ctx.deps, [&]() -> const CancellationToken& {
      watcher->onSignal([stop] { stop->cancel(); });
      return *stop;
    });
  };
  root.add(std::move(logs));
}

}  // namespace vorna
