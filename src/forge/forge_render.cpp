/*
 * Turns forge records into finished strings and prints nothing itself. The single-item views are
 * put together from headline, a detail line and bodyOrPlaceholder; the tables share one rule
 * length; the JSON views gather one object per record and end in jsonArray. In the text views,
 * strings from the forge pass through terminalSafe or terminalSafeLines before they are joined,
 * while the JSON views hand over the raw values and leave the escaping to the serializer.
 */
#include "forge/forge_render.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/terminal_text.h"
#include "base/text.h"

namespace vorna::forge {
namespace {

constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kArrow = " \u2192 ";
constexpr size_t kRuleLength = 90;

// The first "#" is the Markdown heading mark, the second belongs to the number: 7, "Fix" and
// "open" give "# #7 Fix (open)" and a blank line.
std::string headline(int64_t number, std::string_view title, std::string_view state) {
  return fmt::format("# #{} {} ({})\n\n", number, terminalSafe(title), terminalSafe(state));
}

// Only a zero-length body gets the placeholder; a body of blanks counts as text.
std::string bodyOrPlaceholder(std::string_view body) {
  return fmt::format("{}\n", body.empty() ? std::string("_(no body)_") : terminalSafeLines(body));
}

std::string jsonArray(const JsonRecord& array) { return toJson(array, 2) + "\n"; }

}  // namespace

std::string renderIssue(const IssueResponse& issue) {
  return headline(issue.number, issue.title, issue.state) +
         fmt::format("@{}{}{}{}{}\n\n", terminalSafe(issue.user.login), kDot,
                     formatTimestamp(issue.createdAt, "%Y-%m-%d"), kDot,
                     terminalSafe(issue.htmlUrl)) +
         bodyOrPlaceholder(issue.body);
}

std::string renderPullRequest(const PullRequest& pr) {
  return headline(pr.number, pr.title, pr.state) +
         fmt::format("@{}{}{}{}{}{}{}\n\n", terminalSafe(pr.user.login), kDot,
                     terminalSafe(pr.head.ref), kArrow, terminalSafe(pr.base.ref), kDot,
                     terminalSafe(pr.htmlUrl)) +
         bodyOrPlaceholder(pr.body);
}

std::string renderComments(const std::vector<IssueComment>& comments) {
  std::string out;
  for (const IssueComment& c : comments) {
    // Each entry starts with its own line break and rule, so the result can follow other text
    // directly, and an empty list adds nothing.
    out += fmt::format("\n---\n**@{}**{}{}\n\n{}\n", terminalSafe(c.user.login), kDot,
                       formatTimestamp(c.createdAt, "%Y-%m-%d %H:%M"), terminalSafeLines(c.body));
  }
  return out;
}

std::string renderIssueTable(const std::vector<IssueResponse>& issues) {
  if (issues.empty()) return "No issues found.\n";
  // Three widths for four columns: the author comes last and has no width to keep.
  const TextTable table({6, 10, 50}, kRuleLength);
  std::string out = table.header({"INDEX", "STATE", "TITLE", "AUTHOR"});
  for (const IssueResponse& issue : issues) {
    // A cut title is 46 characters plus three dots, 49 in all, which leaves one blank of the 50
    // before the author.
    out += table.row({std::to_string(issue.number), terminalSafe(issue.state),
                      terminalSafe(ellipsize(issue.title, 49, 46, "...")),
                      terminalSafe(issue.user.login)});
  }
  return out;
}

std::string renderPullRequestTable(const std::vector<PullRequest>& prs) {
  if (prs.empty()) return "No pull requests found.\n";
  const TextTable table({6, 10, 40}, kRuleLength);
  std::string out = table.header({"INDEX", "STATE", "TITLE", "URL"});
  for (const PullRequest& pr : prs) {
    // The same sum for the narrower column: 36 + 3 = 39 of 40.
    out += table.row({std::to_string(pr.number), terminalSafe(pr.state),
                      terminalSafe(ellipsize(pr.title, 39, 36, "...")), terminalSafe(pr.htmlUrl)});
  }
  return out;
}

std::string renderIssuesJson(const std::vector<IssueResponse>& issues) {
  // Made an array from the start, so that an empty list still prints as "[]".
  JsonRecord array = JsonRecord::array();
  for (const IssueResponse& issue : issues) {
    array.push_back({{"number", issue.number},
                     {"title", issue.title},
                     {"state", issue.state},
                     {"author", issue.user.login},
                     {"created_at", formatRfc3339(issue.createdAt)},
                     {"url", issue.htmlUrl}});
  }
  return jsonArray(array);
}

std::string renderPullRequestsJson(const std::vector<PullRequest>& prs) {
  JsonRecord array = JsonRecord::array();
  for (const PullRequest& pr : prs) {
    array.push_back({{"number", pr.number},
                     {"title", pr.title},
                     {"state", pr.state},
                     {"author", pr.user.login},
                     {"head", pr.head.ref},
                     {"base", pr.base.ref},
                     {"created_at", formatRfc3339(pr.createdAt)},
                     {"url", pr.htmlUrl}});
  }
  return jsonArray(array);
}

}  // namespace vorna::forge
