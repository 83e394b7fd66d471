// The forge's issue, comment and pull-request answers, what the commands print of them, and
// the repository's comment listing that reconciliation reads.
#include "forge/forge_records.h"

#include <cstdint>

#include "answer_support.h"
#include "base/error.h"
#include "forge/forge_render.h"
#include "forge/repo_comments.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  using namespace vorna::forge;
  const std::string_view body = fuzz::bytes(data, size);
  using fuzz::attempt;
  attempt([&] { (void)renderIssue(decodeIssue(body)); });
  attempt([&] {
    const auto issues = decodeIssues(body);
    (void)renderIssueTable(issues);
    (void)renderIssuesJson(issues);
  });
  attempt([&] { (void)renderComments({decodeComment(body)}); });
  attempt([&] { (void)renderComments(decodeComments(body)); });
  attempt([&] { (void)decodeRepoComments(body); });
  attempt([&] { (void)renderPullRequest(decodePullRequest(body)); });
  attempt([&] {
    const auto prs = decodePullRequests(body);
    (void)renderPullRequestTable(prs);
    (void)renderPullRequestsJson(prs);
  });
  return 0;
}
