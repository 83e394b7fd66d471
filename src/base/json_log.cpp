/*
 * Builds a structured log line from a finished text line. A known prefix in the text replaces the
 * caller's component; what is left becomes the message and is searched for slot, repository, issue
 * and outcome. These fields are added when found, and the message keeps the words they came from.
 * The log format option is read here too.
 */
#include "base/json_log.h"

#include <re2/re2.h>

#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"

namespace vorna {
namespace {

struct OutcomeRule {
  std::string_view contains;
  std::string_view outcome;
};

// The outcome of the routing steps, from the words their lines use. First match wins.
constexpr OutcomeRule kOutcomes[] = {
    {"queue drain: assigned ", "assigned"},
    {"routed PR follow-up ", "assigned"},
    {"routed follow-up ", "followup"},
    {"delivered matrix follow-up ", "followup"},
    {"matrix dispatch room=", "assigned"},
    {"assigned issue=", "assigned"},
    {"updated queued intent ", "queue_updated"},
    {"queued issue=", "queued"},
    {"queue full ", "refused"},
    {"refused request ", "denied"},
    {"refused event ", "refused"},
    {"refused dispatch event ", "refused"},
    {"marked free after stop", "stopped"},
    {" marked free", "freed"},
    {"identity check failed", "failed"},
    {" unreachable", "failed"},
    {" failed", "failed"},
    {"dropping", "dropped"},
    {"dropped", "dropped"},
};

}  // namespace

LogFormat parseLogFormat(std::string_view text) {
  if (text == "text") return LogFormat::kText;
  if (text == "json") return LogFormat::kJson;
  throw Error("invalid --log-format " + quote(text) + ": expected text or json");
}

std::string jsonLogLine(const Timestamp& time, std::string_view component, std::string_view text,
                        std::string_view slot) {
  // Compiled once, on the first call. The slot may follow a blank or an opening parenthesis and
  // use = or a blank: slot=slot-2 and (slot a both match.
  static const RE2 kSlot(R"((?:^|[\s(])slot[= ]([A-Za-z0-9][A-Za-z0-9._-]*))");
  static const RE2 kRepo(R"((?:^|\s)repo=([^\s,;]+))");
  static const RE2 kIssue(R"((?:^|\s)issue=(-?\d+))");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  for (std::string_view prefix :
       {std::string_view("dispatcher: "), std::string_view("matrix sync: ")}) {
    if (text.starts_with(prefix)) {
      // Leaves out the colon and blank, so the first prefix gives the component dispatcher.
      component = prefix.substr(0, prefix.size() - 2);
      text.remove_prefix(prefix.size());
      break;
    }
  }
  JsonMap line = JsonMap::object();
  line["time"] = formatRfc3339(time);
  line["component"] = std::string(component);
  line["message"] = std::string(text);
  const re2::StringPiece piece(text.data(), text.size());
  std::string value;
  if (!slot.empty()) {
    line["slot"] = std::string(slot);
  } else if (RE2::PartialMatch(piece, kSlot, &value)) {
    line["slot"] = value;
  }
  if (RE2::PartialMatch(piece, kRepo, &value) && value != "") line["repository"] = value;
  int64_t issue = 0;
  // A number beyond int64 fails the conversion, so the match fails and the field is left out.
  if (RE2::PartialMatch(piece, kIssue, &issue)) line["issue"] = issue;
  // Order matters between overlapping entries: "marked free after stop" must precede " marked
  // free", or a stopped slot would be logged as freed.
  for (const OutcomeRule& rule : kOutcomes) {
    if (text.find(rule.contains) != std::string_view::npos) {
      line["outcome"] = std::string(rule.outcome);
      break;
    }
  }
  return toJson(line);
}

}  // namespace vorna
