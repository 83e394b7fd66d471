#include "dispatcher/commenter.h"

#include "forge/forgejo_client.h"

namespace vorna::dispatcher {

void HttpCommenter::PostComment(const std::string& repo, int64_t number, const std::string& body) {
  forge::postIssueComment(*client, baseUrl, token, repo, number, body);
}

}  // namespace vorna::dispatcher
