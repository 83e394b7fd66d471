#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "net/http_client.h"

namespace vorna::net {

// nullopt: no time-out; otherwise the total time of one request.
using Timeout = std::optional<std::chrono::milliseconds>;

// Makes the HTTP client of one outside service: the seam through which commands get their
// clients, so tests can hand them a recording fake instead.
struct HttpFactory {
  virtual ~HttpFactory();
  virtual std::unique_ptr<HttpDoer> client(Timeout timeout,
                                           Redirects redirects = Redirects::kFollow) = 0;
  // A client whose requests end at once when `cancel` is cancelled (a service's background
  // loops). Fakes, which never wait, may hand out their usual client.
  virtual std::unique_ptr<HttpDoer> cancellableClient(
      Timeout timeout, Redirects redirects, std::shared_ptr<const CancellationToken> cancel);
};

// Real clients (net::HttpClient).
class SystemHttpFactory : public HttpFactory {
 public:
  std::unique_ptr<HttpDoer> client(Timeout timeout, Redirects redirects) override;
  std::unique_ptr<HttpDoer> cancellableClient(
      Timeout timeout, Redirects redirects,
      std::shared_ptr<const CancellationToken> cancel) override;
};

}  // namespace vorna::net
