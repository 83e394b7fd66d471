#include "dispatcher/commenter.h"

#include "forge/forgejo_client.h"

namespace vorna::dispatcher {

void HTTPCommenter::PostComment(const std::string& repo, int64_t number, const std::string& body) {
  forge::postIssueComment(*Client, BaseURL, Token, repo, number, body);
}

}  // namespace vorna::dispatcher
