#pragma once

#include <memory>
#include <string>

#include "base/metrics.h"
#include "net/http_factory.h"

namespace vorna::net {

// The families that count a service's calls of outside services:
// vorna_upstream_requests_total{service,status} (status: the HTTP code, or "error" when no
// answer came) and vorna_upstream_request_duration_seconds{service}.
struct UpstreamMetrics {
  metrics::Counter& requests;
  metrics::Histogram& duration;
};
UpstreamMetrics declareUpstreamMetrics(metrics::Registry& registry);

// Hands out the clients of `inner`, each counting its calls under `service` ("slot",
// "forge", "relay", "matrix"). `inner` and the families must outlive the clients.
class InstrumentedHttpFactory : public HttpFactory {
 public:
  InstrumentedHttpFactory(HttpFactory& inner, std::string service, UpstreamMetrics metrics);
  std::unique_ptr<HttpDoer> client(Timeout timeout, Redirects redirects) override;
  std::unique_ptr<HttpDoer> cancellableClient(
      Timeout timeout, Redirects redirects,
      std::shared_ptr<const CancellationToken> cancel) override;

 private:
  HttpFactory& inner_;
  const std::string service_;
  UpstreamMetrics metrics_;
};

}  // namespace vorna::net
