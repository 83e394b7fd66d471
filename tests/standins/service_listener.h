#pragma once

#include <memory>
#include <string>

#include "net/http_server.h"
#include "standins/standin.h"

namespace vorna::standins {

// The listening side of the query stand-ins (log store, code search, content search): serves
// a router on 127.0.0.1 over HTTP, or HTTPS with the given files, from construction on.
class ServiceListener {
 public:
  ServiceListener(net::Router router, ListenOptions listen);

  std::string url() const;   // "http://127.0.0.1:<port>" or https
  std::string host() const;  // "127.0.0.1:<port>"

 private:
  std::unique_ptr<net::HttpServer> server_;
  int port_ = 0;
  bool tls_ = false;
};

}  // namespace vorna::standins
