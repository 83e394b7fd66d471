#include "forge/forge_render.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace vorna::forge {
namespace {

constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kArrow = " \u2192 ";
constexpr size_t kRuleLength = 90;

std::string headline(int64_t number, std::string_view title, std::string_view state) {
  return fmt::format("# #{} {} ({})\n\n", number, title, state);
}

std::string bodyOrPlaceholder(std::string_view body) {
  return fmt::format("{}\n", body.empty() ? std::string_view("_(no body)_") : body);
}

std::string jsonArray(const JsonRecord& array) { return toJson(array, 2) + "\n"; }

}  // namespace

std::string renderIssue(const issueResponse& issue) {
  return headline(issue.Number, issue.Title, issue.State) +
         fmt::format("@{}{}{}{}{}\n\n", issue.User.Login, kDot,
                     formatTimestamp(issue.CreatedAt, "%Y-%m-%d"), kDot, issue.HTMLURL) +
         bodyOrPlaceholder(issue.Body);
}

std::string renderPullRequest(const pullRequest& pr) {
  return headline(pr.Number, pr.Title, pr.State) +
         fmt::format("@{}{}{}{}{}{}{}\n\n", pr.User.Login, kDot, pr.Head.Ref, kArrow, pr.Base.Ref,
                     kDot, pr.HTMLURL) +
         bodyOrPlaceholder(pr.Body);
}

std::string renderComments(const std::vector<issueComment>& comments) {
  std::string out;
  for (const issueComment& c : comments) {
    out += fmt::format("\n---\n**@{}**{}{}\n\n{}\n", c.User.Login, kDot,
                       formatTimestamp(c.CreatedAt, "%Y-%m-%d %H:%M"), c.Body);
  }
  return out;
}

std::string renderIssueTable(const std::vector<issueResponse>& issues) {
  if (issues.empty()) return "No issues found.\n";
  const TextTable table({6, 10, 50}, kRuleLength);
  std::string out = table.header({"INDEX", "STATE", "TITLE", "AUTHOR"});
  for (const issueResponse& issue : issues) {
    out += table.row({std::to_string(issue.Number), issue.State,
                      ellipsize(issue.Title, 49, 46, "..."), issue.User.Login});
  }
  return out;
}

std::string renderPullRequestTable(const std::vector<pullRequest>& prs) {
  if (prs.empty()) return "No pull requests found.\n";
  const TextTable table({6, 10, 40}, kRuleLength);
  std::string out = table.header({"INDEX", "STATE", "TITLE", "URL"});
  for (const pullRequest& pr : prs) {
    out += table.row(
        {std::to_string(pr.Number), pr.State, ellipsize(pr.Title, 39, 36, "..."), pr.HTMLURL});
  }
  return out;
}

std::string renderIssuesJson(const std::vector<issueResponse>& issues) {
  JsonRecord array = JsonRecord::array();
  for (const issueResponse& issue : issues) {
    array.push_back({{"number", issue.Number},
                     {"title", issue.Title},
                     {"state", issue.State},
                     {"author", issue.User.Login},
                     {"created_at", formatRfc3339(issue.CreatedAt)},
                     {"url", issue.HTMLURL}});
  }
  return jsonArray(array);
}

std::string renderPullRequestsJson(const std::vector<pullRequest>& prs) {
  JsonRecord array = JsonRecord::array();
  for (const pullRequest& pr : prs) {
    array.push_back({{"number", pr.Number},
                     {"title", pr.Title},
                     {"state", pr.State},
                     {"author", pr.User.Login},
                     {"head", pr.Head.Ref},
                     {"base", pr.Base.Ref},
                     {"created_at", formatRfc3339(pr.CreatedAt)},
                     {"url", pr.HTMLURL}});
  }
  return jsonArray(array);
}

}  // namespace vorna::forge
