/*
 * Posts forge comments over a shared HTTP client, and derives commenters for other tokens from an
 * existing one.
 */
#include "dispatcher/commenter.h"

#include <utility>

#include "forge/issue_api.h"

namespace vorna::dispatcher {

HttpCommenter::HttpCommenter(std::string baseUrl, std::string token,
                             std::shared_ptr<net::HttpDoer> client)
    : client_(std::move(client)), forge_(*client_, std::move(baseUrl), std::move(token)) {}

// Takes a ready forge client; the client passed beside it must be the one that forge uses, so that
// it stays alive.
HttpCommenter::HttpCommenter(std::shared_ptr<net::HttpDoer> client, forge::ForgejoClient forge)
    : client_(std::move(client)), forge_(std::move(forge)) {}

void HttpCommenter::PostComment(const std::string& repo, int64_t number, const std::string& body) {
  forge::postIssueComment(forge_, repo, number, body);
}

std::shared_ptr<ForgejoCommenter> HttpCommenter::forToken(const std::string& token) const {
  // make_shared cannot reach the private constructor, hence the plain new.
  return std::shared_ptr<HttpCommenter>(new HttpCommenter(client_, forge_.withToken(token)));
}

}  // namespace vorna::dispatcher
