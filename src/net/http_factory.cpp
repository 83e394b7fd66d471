/*
 * Hands out HTTP clients through the HttpFactory interface; the system factory creates a new
 * HttpClient on each call.
 */
#include "net/http_factory.h"

namespace vorna::net {

HttpFactory::~HttpFactory() = default;

std::unique_ptr<HttpDoer> SystemHttpFactory::client(Timeout timeout, Redirects redirects) {
  return std::make_unique<HttpClient>(timeout, redirects);
}

// This default drops the token, so a factory that doesn't override it gives clients that
// cancelling doesn't reach.
std::unique_ptr<HttpDoer> HttpFactory::cancellableClient(
    Timeout timeout, Redirects redirects, std::shared_ptr<const CancellationToken> /*cancel*/) {
  return client(timeout, redirects);
}

std::unique_ptr<HttpDoer> SystemHttpFactory::cancellableClient(
    Timeout timeout, Redirects redirects, std::shared_ptr<const CancellationToken> cancel) {
  return std::make_unique<HttpClient>(timeout, redirects, std::move(cancel));
}

}  // namespace vorna::net
