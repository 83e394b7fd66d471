#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_header.h"
#include "net/http_server.h"

namespace vorna::testing {

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // raw path with query, as sent
  std::string path;    // decoded, without query
  std::vector<net::HttpHeader> headers;
  std::string body;

  std::string header(std::string_view name) const;  // case-insensitive; "" when absent
};

enum class Tls { kOff, kOn };

// An HTTP(S) server on 127.0.0.1 (any free port) that records every request in arrival order
// and answers from a table keyed by method and path (the path without query; method "*"
// matches any method). Unlisted requests get 404 "404 page not found\n". Thread-safe.
// With Tls::kOn it serves a certificate of the test CA (see test_tls.h).
class FakeHttpServer {
 public:
  using Responder = std::function<net::ServerResponse(const RecordedRequest&)>;

  explicit FakeHttpServer(Tls tls = Tls::kOff);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // The same reply to every matching request.
  void on(const std::string& method, const std::string& path, net::ServerResponse response);
  // A reply computed per request (sequences, echoes, streams).
  void on(const std::string& method, const std::string& path, Responder responder);

  // "http://127.0.0.1:<port>" (or https).
  std::string url() const;
  int port() const { return port_; }

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  // True once at least n requests have arrived; false when the timeout passes first.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting connections (the destructor does it too).
  void stop();

  // Reply helpers.
  static net::ServerResponse reply(int status, std::string body = {},
                                   std::vector<net::HttpHeader> headers = {});
  static net::ServerResponse json(int status, std::string body);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<net::HttpServer> server_;
  Tls tls_;
  int port_ = 0;
};

}  // namespace vorna::testing
