/*
 * Builds the `history` subcommand and prints the triggers a dispatcher recorded. The command's run
 * callback copies the flags into DispatcherHistoryOptions and hands them to runDispatcherHistory,
 * which turns --since into a start time, reads the records from PostgreSQL or from the JSON state
 * file's journal, and passes them to writeHistory. A non-empty --store wins, and the state file is
 * then not looked at. The writer neither sorts nor filters, so order and range come from the
 * reader it was fed by.
 */
#include "dispatcher/history_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <ostream>

#include "base/error.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "dispatcher/status_view.h"
#include "events/wakeup_event.h"
#include "store/dispatcher_store.h"
#include "store/postgres.h"

namespace vorna::dispatcher {
namespace {

constexpr const char* kHistoryLong =
    "Print the audit trail of a dispatcher: every /claude comment and chat request it took,\n"
    "oldest first, one line each: when it came, from where (relay, reconcile or chat), its key\n"
    "(the forge's comment id when known), the repository and issue, the requester, the routing\n"
    "decision with its reason, and the slot that got the work. A trigger still being routed (or\n"
    "cut short by a crash, to be routed again at the next start) reads \"in progress\".\n"
    "\n"
    "It reads the store the dispatcher keeps: with the JSON state file, the journal beside it\n"
    "(\"<state file>.journal\"), which keeps the last 10,000 triggers, none older than 30 days;\n"
    "with --store, the PostgreSQL store the replicas share (the same bound).\n"
    "Reading never changes it, also while the dispatcher runs.\n"
    "\n"
    "Examples:\n"
    "  vorna dispatcher history\n"
    "  vorna dispatcher history --since 24h\n"
    "  vorna dispatcher history --state-file /var/lib/vorna/state.json --json\n"
    "  vorna dispatcher history --store postgres://vorna@db/vorna --repo owner/name";

// The first case that fits wins: a record with a repository, an issue and a room shows as the
// issue. Issue 0 counts as none, so a chat request with no repository, issue 0 and room !r:x gives
// "chat !r:x". The text is returned raw; the caller must make it terminal-safe.
std::string work(const WakeupEvent& evt) {
  if (!evt.repo.empty() && evt.issue != 0) return fmt::format("{}#{}", evt.repo, evt.issue);
  if (!evt.matrixRoomId.empty()) return "chat " + evt.matrixRoomId;
  if (!evt.repo.empty()) return evt.repo;
  return "-";
}

// For table cells only: the dash keeps an empty column visible, and other text is escaped before
// it reaches the terminal.
std::string orDash(const std::string& text) { return text.empty() ? "-" : terminalSafe(text); }

// F_OK asks only whether the path is there, not whether it can be read. A directory passes too,
// and its error then comes from the later read.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

void writeHistory(const std::vector<TriggerRecord>& triggers, bool json, std::ostream& out) {
  if (json) {
    // Made an array from the start, so that an empty history prints as [] and stays parseable.
    JsonRecord all = JsonRecord::array();
    for (const TriggerRecord& t : triggers) {
      JsonRecord one = JsonRecord::object();
      one["time"] = formatRfc3339(t.received);
      one["source"] = triggerSourceName(t.source);
      // Texts go into the JSON as recorded, without the table's escaping or dashes; an empty field
      // stays an empty string.
      one["key"] = t.key;
      one["repo"] = t.event.repo;
      one["issue"] = t.event.issue;
      one["room"] = t.event.matrixRoomId;
      one["requester"] = t.event.user;
      one["finished"] = t.finished;
      // The key is present for an unfinished trigger too, as null. Both arms are wrapped in
      // JsonRecord because the conditional needs one common type.
      one["decided"] = t.finished ? JsonRecord(formatRfc3339(t.decided)) : JsonRecord(nullptr);
      one["decision"] = t.finished ? t.decision : "in progress";
      one["reason"] = t.reason;
      one["slot"] = t.slot;
      // Parsed back from its encoded text so that the event nests as an object instead of a quoted
      // string.
      one["event"] = JsonRecord::parse(encodeWakeupEvent(t.event));
      all.push_back(std::move(one));
    }
    out << toJson(all, 2) << "\n";
    return;
  }
  if (triggers.empty()) {
    out << "(no triggers recorded)\n";
    return;
  }
  std::vector<std::vector<std::string>> rows = {
      {"TIME", "SOURCE", "KEY", "WORK", "REQUESTER", "DECISION", "SLOT", "REASON"}};
  for (const TriggerRecord& t : triggers) {
    // The cells must stay in the order of the header row above. work() supplies its own dash, so
    // it needs only the escaping.
    rows.push_back(
        {formatTimestamp(t.received, "%Y-%m-%d %H:%M:%S"), std::string(triggerSourceName(t.source)),
         orDash(t.key), terminalSafe(work(t.event)), orDash(t.event.user),
         t.finished ? orDash(t.decision) : "in progress", orDash(t.slot), orDash(t.reason)});
  }
  printTable(out, rows);
}

void runDispatcherHistory(const DispatcherHistoryOptions& options, cli::Deps& deps) {
  // Checked before a store is opened, for both sources. Zero passes and means no limit.
  if (options.since.count() < 0) throw Error("invalid --since: must not be negative");
  TriggerQuery query;
  if (options.since.count() > 0) {
    // The cast is needed because the option counts nanoseconds and the system clock may tick more
    // coarsely. With the clock at 00:00 UTC and --since 1h, the query starts at 23:00 UTC the day
    // before.
    query.since = Timestamp{
        deps.clock.now() -
            std::chrono::duration_cast<std::chrono::system_clock::duration>(options.since),
        0};
  }
  std::vector<TriggerRecord> triggers;
  if (!options.store.empty()) {
    // Read only: no migration, no election; the connection's errors never show its password.
    try {
      store::Connection db(options.store);
      triggers = store::storedTriggers(db, options.repo, query);
    } catch (const Error& e) {
      throw wrap("reading the history in the store", e);
    }
    writeHistory(triggers, options.json, deps.out);
    return;
  }
  if (options.stateFile.empty()) {
    throw Error("no --state-file: a dispatcher run without one keeps no history");
  }
  const std::string journal = options.stateFile + ".journal";
  // Either file is enough: a state file alone gives an empty history, and a journal alone can
  // still be read. Only when both are absent is the path refused, so a mistyped one is not taken
  // for a dispatcher without triggers.
  if (!exists(options.stateFile) && !exists(journal)) {
    throw Error(
        fmt::format("no dispatcher state at {} (give --state-file as `dispatcher run` has it)",
                    options.stateFile));
  }
  std::unique_ptr<Store> store = jsonStateFileReader(
      options.stateFile,
      [&] {
        // Both values come from the injected clock, so tests control the reader's idea of now.
        return Timestamp{deps.clock.now(), localOffsetSeconds(deps.clock.now())};
      },
      [&](const std::string& line) { deps.err << terminalSafe(line) << "\n"; });
  try {
    triggers = store->triggers(query);
  } catch (const Error& e) {
    // Names the journal rather than the state file, since that is where the triggers are read
    // from.
    throw wrap("reading the history in " + journal, e);
  }
  writeHistory(triggers, options.json, deps.out);
}

std::unique_ptr<cli::Command> newHistoryCommand() {
  auto history = std::make_unique<cli::Command>(
      "history", "Print every trigger a dispatcher took, with its decision and slot");
  history->longHelp = kHistoryLong;
  history->args = cli::ArgRule::none();
  // The flag defaults are taken from the options struct, so the command line and direct callers
  // start from the same values.
  const DispatcherHistoryOptions defaults;
  history->flags().addString("state-file", defaults.stateFile,
                             "the dispatcher's state file (its journal lies beside it)");
  history->flags().addDuration("since", defaults.since,
                               "only triggers received this long ago or later (e.g. 24h; "
                               "default: all kept)");
  history->flags().addBool("json", false, "print the history as JSON");
  history->flags().addString("store", "",
                             "read the history from this PostgreSQL store (a libpq connection "
                             "string or URL, as dispatcher run --store has it)");
  history->flags().addString("repo", defaults.repo,
                             "with --store: the repository whose dispatcher's history is shown");
  // The designated initializers must follow the order of the fields in DispatcherHistoryOptions,
  // or this does not compile.
  history->run = [](cli::Context& ctx) {
    runDispatcherHistory({.stateFile = ctx.getString("state-file"),
                          .since = ctx.getDuration("since"),
                          .json = ctx.getBool("json"),
                          .store = ctx.getString("store"),
                          .repo = ctx.getString("repo")},
                         ctx.deps);
  };
  return history;
}

}  // namespace vorna::dispatcher
