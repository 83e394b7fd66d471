/*
 * Turns a status view into JSON, reads that JSON back into the same structures, and prints them as
 * plain-text tables. The encoder and the decoder are tied together only by key names and by the
 * rules for absent members, so a change to one needs its match in the other. Decoding also fills
 * the structures by position, which ties it to their field order. The renderer takes a filled
 * view, passes text from the network through printable and hands rows to the table printer, which
 * lays the cells out as given. Nothing is kept between calls.
 */
#include "dispatcher/status_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "dispatcher/state_json.h"

namespace vorna::dispatcher {
namespace {

// An unset time becomes an explicit null, so the key is there either way; readTime is the reading
// side.
JsonRecord timeOrNull(const std::optional<Timestamp>& time) {
  return time ? JsonRecord(formatRfc3339(*time)) : JsonRecord(nullptr);
}

std::string str(const JsonMap& value, const char* key) { return jsonStringField(value, key); }

int64_t num(const JsonMap& value, const char* key) { return jsonIntField(value, key); }

// Empty text means "no time" and is not an error. Any other text goes to the RFC 3339 parser, and
// an exception there ends the whole decode.
std::optional<Timestamp> readTime(const JsonMap& value, const char* key) {
  const std::string text = str(value, key);
  if (text.empty()) return std::nullopt;
  return parseRfc3339(text);
}

// A member that must be a list of objects.
const JsonMap& listOf(const JsonMap& value, const char* key) {
  // A missing list is refused just like a value of another type; it is not read as an empty one.
  const auto it = value.find(key);
  if (it == value.end() || !it->is_array())
    throw Error(fmt::format("field \"{}\": expected a list", key));
  // The reference points into the parsed document, so it is usable only while value lives.
  return *it;
}

// Text from the network made safe for a terminal.
std::string printable(std::string_view text) { return terminalSafe(text); }

std::string seconds(int64_t s) { return formatDuration(std::chrono::seconds(s)); }

// The label of a piece of work, the most exact form first: repo "o/r" with issue 7 gives "o/r#7";
// without both, a room gives "chat <room>"; a repo alone gives "o/r"; nothing at all gives "-". A
// chat request that does carry a repo and an issue is therefore shown by its issue.
std::string work(std::string_view repo, int64_t issue, std::string_view room = {}) {
  if (!repo.empty() && issue != 0) return printable(fmt::format("{}#{}", repo, issue));
  if (!room.empty()) return printable(fmt::format("chat {}", room));
  if (!repo.empty()) return printable(repo);
  return "-";
}

}  // namespace

// Works in two passes, since no line can be padded before the widest cell of each column is known.
void printTable(std::ostream& out, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length: the list of widths only grows, and a new column starts at 0.
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], charCount(row[i]));
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      // The last cell of a row is not padded, so a long final text does not stretch the other
      // lines with blanks. If that cell is empty, the padding before it is trimmed below.
      if (i + 1 == row.size()) {
        line += row[i];
      } else {
        // The 2 is the gap between columns: with cells "a" and "bbb" the width is 3, and the next
        // column starts 5 characters in.
        appendPadded(line, row[i], widths[i] + 2);
      }
    }
    while (line.ends_with(' ')) line.pop_back();
    out << line << "\n";
  }
}

// An issue of 0 or less also gives no link, which covers queue entries that belong to no issue.
std::string issueLink(std::string_view forgeWebUrl, std::string_view repo, int64_t issue) {
  if (forgeWebUrl.empty() || repo.empty() || issue <= 0) return "";
  return fmt::format("{}/{}/issues/{}", forgeWebUrl, repo, issue);
}

// Number 0 stands for "no pull request opened" and gives an empty link.
std::string pullLink(std::string_view forgeWebUrl, std::string_view repo, int64_t number) {
  if (forgeWebUrl.empty() || repo.empty() || number <= 0) return "";
  return fmt::format("{}/{}/pulls/{}", forgeWebUrl, repo, number);
}

std::string encodeStatusView(const StatusView& view) {
  JsonRecord out = JsonRecord::object();
  out["repo"] = view.repo;
  out["generated_at"] = formatRfc3339(view.generatedAt);
  out["queue_limit"] = view.queueLimit;
  out["paused"] = view.paused;
  out["pause_reason"] = view.pauseReason;
  out["paused_since"] = timeOrNull(view.pausedSince);
  // Made an array before the loop so that a view without slots still writes []; listOf refuses a
  // missing or null list. The same holds for the queue, decisions and replicas.
  out["slots"] = JsonRecord::array();
  for (const SlotStatus& s : view.slots) {
    JsonRecord slot = JsonRecord::object();
    slot["name"] = s.name;
    slot["status"] = s.status;
    slot["url"] = s.url;
    slot["thoughts_url"] = s.thoughtsUrl;
    slot["repo"] = s.repo;
    slot["issue"] = s.issue;
    slot["issue_url"] = s.issueUrl;
    slot["busy_since"] = timeOrNull(s.busySince);
    slot["busy_seconds"] = s.busySeconds;
    slot["opened_pr"] = s.openedPr;
    slot["pr_url"] = s.prUrl;
    slot["listener"] = s.listener;
    slot["last_failure"] = s.lastFailure;
    // Left out rather than written as null when there is no deadline; a 0 is written, since it
    // means the time has run out.
    if (s.remainingSeconds) slot["remaining_seconds"] = *s.remainingSeconds;
    out["slots"].push_back(std::move(slot));
  }
  out["queue"] = JsonRecord::array();
  for (const QueueEntryStatus& q : view.queue) {
    JsonRecord entry = JsonRecord::object();
    entry["repo"] = q.repo;
    entry["issue"] = q.issue;
    entry["issue_url"] = q.issueUrl;
    entry["intent"] = q.intent;
    entry["source"] = q.source;
    entry["room"] = q.room;
    entry["waiting_since"] = timeOrNull(q.waitingSince);
    entry["waiting_seconds"] = q.waitingSeconds;
    out["queue"].push_back(std::move(entry));
  }
  out["decisions"] = JsonRecord::array();
  for (const DecisionRecord& d : view.decisions) out["decisions"].push_back(decisionRecordJson(d));
  if (const auto& l = view.leadership) {
    JsonRecord leadership = JsonRecord::object();
    leadership["role"] = l->role;
    leadership["holder"] = l->holder;
    leadership["leader_holder"] = l->leaderHolder;
    leadership["leader_url"] = l->leaderUrl;
    leadership["epoch"] = l->epoch;
    leadership["replicas"] = JsonRecord::array();
    for (const ReplicaStatus& r : l->replicas) {
      JsonRecord replica = JsonRecord::object();
      replica["holder"] = r.holder;
      replica["url"] = r.url;
      replica["leading"] = r.leading;
      replica["seen_seconds_ago"] = r.seenSecondsAgo;
      leadership["replicas"].push_back(std::move(replica));
    }
    out["leadership"] = std::move(leadership);
  }
  // Leaving the section out loses nothing that matters to a reader: the decoder then keeps the
  // default interval of 0, which again means no reconciliation.
  if (view.reconcile.intervalSeconds > 0) {
    JsonRecord reconcile = JsonRecord::object();
    reconcile["interval_seconds"] = view.reconcile.intervalSeconds;
    reconcile["recovered"] = view.reconcile.recovered;
    reconcile["last_run"] = timeOrNull(view.reconcile.lastRun);
    reconcile["last_error"] = view.reconcile.lastError;
    out["reconcile"] = std::move(reconcile);
  }
  return toJson(out);
}

StatusView decodeStatusView(std::string_view body) {
  try {
    const JsonMap value = parseJson(body);
    // Checked first because the field readers below expect an object; a valid JSON list or number
    // ends here with a clear message.
    if (!value.is_object()) throw Error("the answer is not a JSON object");
    StatusView view;
    view.repo = str(value, "repo");
    // Goes straight to the parser, without the allowance readTime makes for empty text: each view
    // has a time of its own.
    view.generatedAt = parseRfc3339(str(value, "generated_at"));
    view.queueLimit = num(value, "queue_limit");
    view.paused = jsonBoolField(value, "paused");
    view.pauseReason = str(value, "pause_reason");
    view.pausedSince = readTime(value, "paused_since");
    for (const JsonMap& s : listOf(value, "slots")) {
      // Filled by position, so the order must follow the fields of SlotStatus. Many neighbours are
      // strings, and two swapped ones would still compile. remainingSeconds comes last and is left
      // to its default here.
      view.slots.push_back({str(s, "name"), str(s, "status"), str(s, "url"), str(s, "thoughts_url"),
                            str(s, "repo"), num(s, "issue"), str(s, "issue_url"),
                            readTime(s, "busy_since"), num(s, "busy_seconds"), num(s, "opened_pr"),
                            str(s, "pr_url"), str(s, "listener"), str(s, "last_failure")});
      // Presence of the key is what counts: an absent one means no deadline, while 0 means a
      // deadline that has passed.
      if (s.contains("remaining_seconds"))
        view.slots.back().remainingSeconds = num(s, "remaining_seconds");
    }
    for (const JsonMap& q : listOf(value, "queue")) {
      view.queue.push_back({str(q, "repo"), num(q, "issue"), str(q, "issue_url"), str(q, "intent"),
                            str(q, "source"), str(q, "room"), readTime(q, "waiting_since"),
                            num(q, "waiting_seconds")});
    }
    for (const JsonMap& d : listOf(value, "decisions")) {
      view.decisions.push_back({parseRfc3339(str(d, "time")), str(d, "kind"), str(d, "reason"),
                                str(d, "repo"), num(d, "issue")});
    }
    // A missing member and a null one both leave leadership unset; any other value that is not an
    // object is an error.
    if (const auto it = value.find("leadership"); it != value.end() && !it->is_null()) {
      const JsonMap& l = *it;
      if (!l.is_object()) throw Error("field \"leadership\": expected an object");
      LeadershipStatus leadership{str(l, "role"),       str(l, "holder"), str(l, "leader_holder"),
                                  str(l, "leader_url"), num(l, "epoch"),  {}};
      for (const JsonMap& r : listOf(l, "replicas")) {
        const auto leading = r.find("leading");
        // A missing or non-boolean "leading" reads as false, so a replica is shown as leader only
        // on an explicit true.
        leadership.replicas.push_back(
            {str(r, "holder"), str(r, "url"),
             leading != r.end() && leading->is_boolean() && leading->get<bool>(),
             num(r, "seen_seconds_ago")});
      }
      view.leadership = std::move(leadership);
    }
    if (const auto it = value.find("reconcile"); it != value.end() && !it->is_null()) {
      if (!it->is_object()) throw Error("field \"reconcile\": expected an object");
      view.reconcile = {num(*it, "interval_seconds"), num(*it, "recovered"),
                        readTime(*it, "last_run"), str(*it, "last_error")};
    }
    return view;
  } catch (const std::exception& e) {
    // Catches the JSON library's and the time parser's exceptions as well as the errors thrown
    // above, so callers see a single form of failure. No half-filled view gets out.
    throw wrap("parsing status", e);
  }
}

// Sections for leadership, pause and reconciliation appear only when the view has them; slots,
// queue and decisions always get their heading, even when empty.
void renderStatusTable(const StatusView& view, std::ostream& out, std::size_t decisionCount) {
  if (const auto& l = view.leadership) {
    out << "LEADER\n";
    if (l->leaderHolder.empty()) {
      out << "(none known)\n";
    } else {
      printTable(out,
                 {{"HOLDER", "URL", "EPOCH"},
                  {printable(l->leaderHolder), printable(l->leaderUrl), std::to_string(l->epoch)}});
    }
    // Names the process that answered, which need not be the leader printed above.
    out << "\nREPLICAS (answered by " << printable(l->holder) << ", " << printable(l->role)
        << ")\n";
    std::vector<std::vector<std::string>> replicas = {{"HOLDER", "URL", "ROLE", "LAST SEEN"}};
    for (const ReplicaStatus& r : l->replicas) {
      replicas.push_back({printable(r.holder), printable(r.url), r.leading ? "leader" : "follower",
                          seconds(r.seenSecondsAgo) + " ago"});
    }
    printTable(out, replicas);
    out << "\n";
  }
  if (view.paused) {
    out << "ROUTING PAUSED";
    if (view.pausedSince)
      out << " since " << formatTimestamp(*view.pausedSince, "%Y-%m-%d %H:%M:%S");
    if (!view.pauseReason.empty()) out << ": " << printable(view.pauseReason);
    out << " (new requests wait in the queue; vorna dispatcher resume hands them out)\n\n";
  }
  out << "SLOTS\n";
  // The column of failures only when a slot has one, so the usual table stays narrow.
  const bool failures = std::any_of(view.slots.begin(), view.slots.end(),
                                    [](const SlotStatus& s) { return !s.lastFailure.empty(); });
  // The time left only under a task deadline.
  const bool deadline = std::any_of(view.slots.begin(), view.slots.end(),
                                    [](const SlotStatus& s) { return s.remainingSeconds; });
  std::vector<std::vector<std::string>> slots = {
      {"NAME", "STATUS", "WORK", "BUSY FOR", "PR", "LISTENER"}};
  // Index 4 puts the column right after "BUSY FOR" and before "PR". The row cells below are
  // inserted at the same index, and before any failure is appended, so headings and cells stay
  // aligned.
  if (deadline) slots.front().insert(slots.front().begin() + 4, "TIME LEFT");
  if (failures) slots.front().push_back("LAST FAILURE");
  for (const SlotStatus& s : view.slots) {
    const bool busy = s.status == "busy";
    // The duration needs both a busy status and a known start; otherwise "-" is printed instead of
    // a misleading zero.
    slots.push_back({printable(s.name), printable(s.status), busy ? work(s.repo, s.issue) : "-",
                     busy && s.busySince ? seconds(s.busySeconds) : "-",
                     s.openedPr > 0 ? fmt::format("#{}", s.openedPr) : "-", printable(s.listener)});
    if (deadline) {
      slots.back().insert(slots.back().begin() + 4,
                          s.remainingSeconds ? seconds(*s.remainingSeconds) : "-");
    }
    // Once the column exists every row gets a cell, with "-" for slots that have no failure.
    if (failures) slots.back().push_back(s.lastFailure.empty() ? "-" : printable(s.lastFailure));
  }
  printTable(out, slots);

  out << "\nQUEUE (" << view.queue.size() << " of " << view.queueLimit << ")\n";
  if (view.queue.empty()) {
    out << "(empty)\n";
  } else {
    std::vector<std::vector<std::string>> queue = {{"#", "WORK", "WAITING", "INTENT"}};
    size_t place = 0;
    for (const QueueEntryStatus& q : view.queue) {
      // Places count from 1, the head of the queue. An unknown start shows "?", as its
      // waitingSeconds of 0 would look like a request that has just arrived.
      queue.push_back({std::to_string(++place), work(q.repo, q.issue, q.room),
                       q.waitingSince ? seconds(q.waitingSeconds) : "?", printable(q.intent)});
    }
    printTable(out, queue);
  }

  if (view.reconcile.intervalSeconds > 0) {
    const ReconcileStatus& r = view.reconcile;
    out << "\nRECONCILE every " << seconds(r.intervalSeconds) << ": recovered " << r.recovered
        << ", last run "
        << (r.lastRun ? formatTimestamp(*r.lastRun, "%Y-%m-%d %H:%M:%S") : std::string("-"));
    if (!r.lastError.empty()) out << ", last failure: " << printable(r.lastError);
    out << "\n";
  }

  out << "\nRECENT DECISIONS\n";
  if (view.decisions.empty()) {
    out << "(none yet)\n";
    return;
  }
  std::vector<std::vector<std::string>> decisions;
  // The list is newest first, so taking it from the front keeps the latest: 25 decisions with a
  // count of 10 print entries 0 to 9. These rows have no heading row, and printTable treats the
  // first like the rest.
  for (size_t i = 0; i < view.decisions.size() && i < decisionCount; ++i) {
    const DecisionRecord& d = view.decisions[i];
    decisions.push_back({formatTimestamp(d.time, "%Y-%m-%d %H:%M:%S"), printable(d.reason)});
  }
  printTable(out, decisions);
}

}  // namespace vorna::dispatcher
