/*
 * Wraps HTTP clients so that calls of outside services are timed and counted. The factory gets a
 * client from the inner factory and puts it, with the service name and the two metric families,
 * into a wrapper that owns it. The wrapper's send() passes the request on unchanged and records
 * its duration and outcome, whether an answer or an exception comes back.
 */
#include "net/instrumented_http.h"

#include <chrono>

namespace vorna::net {
namespace {

class InstrumentedDoer : public HttpDoer {
 public:
  InstrumentedDoer(std::unique_ptr<HttpDoer> inner, const std::string& service,
                   UpstreamMetrics metrics)
      : inner_(std::move(inner)), service_(service), metrics_(metrics) {}

  HttpResponse send(const HttpRequest& request) override {
    // The steady clock keeps the duration right when the system time is set during a call.
    const auto start = std::chrono::steady_clock::now();
    const auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    try {
      HttpResponse response = inner_->send(request);
      metrics_.duration.observe(seconds(), {service_});
      // A peer's status is a bounded word: a code outside the valid range is "other".
      const bool valid = response.status >= 100 && response.status <= 599;
      // Label values go by position, in the order given in declareUpstreamMetrics(): service, then
      // status. 404 is counted as "404", 0 or 1000 as "other", which keeps the number of series
      // bounded.
      metrics_.requests.inc({service_, valid ? std::to_string(response.status) : "other"});
      return response;
    } catch (...) {
      // The time of a failed call is recorded too, and the bare throw hands the caller the
      // original exception.
      metrics_.duration.observe(seconds(), {service_});
      metrics_.requests.inc({service_, "error"});
      throw;
    }
  }

 private:
  std::unique_ptr<HttpDoer> inner_;
  const std::string service_;
  UpstreamMetrics metrics_;
};

}  // namespace

UpstreamMetrics declareUpstreamMetrics(metrics::Registry& registry) {
  return {registry.counter("vorna_upstream_requests_total",
                           "Calls of outside services by service and HTTP status (\"error\": no "
                           "answer).",
                           {"service", "status"}),
          registry.histogram("vorna_upstream_request_duration_seconds",
                             "Time from sending a call of an outside service to its answer.",
                             metrics::latencyBuckets(), {"service"})};
}

InstrumentedHttpFactory::InstrumentedHttpFactory(HttpFactory& inner, std::string service,
                                                 UpstreamMetrics metrics)
    : inner_(inner), service_(std::move(service)), metrics_(metrics) {}

std::unique_ptr<HttpDoer> InstrumentedHttpFactory::client(Timeout timeout, Redirects redirects) {
  return std::make_unique<InstrumentedDoer>(inner_.client(timeout, redirects), service_, metrics_);
}

std::unique_ptr<HttpDoer> InstrumentedHttpFactory::cancellableClient(
    Timeout timeout, Redirects redirects, std::shared_ptr<const CancellationToken> cancel) {
  return std::make_unique<InstrumentedDoer>(
      inner_.cancellableClient(timeout, redirects, std::move(cancel)), service_, metrics_);
}

}  // namespace vorna::net
