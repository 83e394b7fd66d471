/*
 * Wraps a router in an HTTP server, with TLS when files are given, and starts it in the
 * constructor; the URL uses the port start() returned, since the requested one may be 0.
 */
#include "standins/service_listener.h"

#include <utility>

namespace vorna::standins {

ServiceListener::ServiceListener(net::Router router, ListenOptions listen)
    : tls_(listen.tls.has_value()) {
  net::HttpServerOptions options;
  options.port = listen.port;
  options.tls = std::move(listen.tls);
  server_ = std::make_unique<net::HttpServer>(std::move(router), std::move(options));
  port_ = server_->start();
}

std::string ServiceListener::url() const {
  return std::string(tls_ ? "https" : "http") + "://" + host();
}

std::string ServiceListener::host() const { return "127.0.0.1:" + std::to_string(port_); }

}  // namespace vorna::standins
