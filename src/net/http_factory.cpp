#include "net/http_factory.h"

namespace vorna::net {

HttpFactory::~HttpFactory() = default;

std::unique_ptr<HttpDoer> SystemHttpFactory::client(Timeout timeout, Redirects redirects) {
  return std::make_unique<HttpClient>(timeout, redirects);
}

}  // namespace vorna::net
