/*
 * Answers requests from a table of responders and keeps a copy of each request for the test to
 * inspect. Requests reach Shared::answer() through the router's fallback; it records them, looks
 * up a responder and runs it. Shared's mutex guards the log and the table, so a test may add
 * replies or read requests while the server runs. The constructor starts the server, so a request
 * sent before its on() gets the 404.
 */
#include "support/fake_http_server.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "support/test_tls.h"

namespace vorna::testing {

std::string RecordedRequest::header(std::string_view name) const {
  return net::headerValue(headers, name);
}

struct FakeHttpServer::Shared {
  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Responder> table;

  net::ServerResponse answer(const net::ServerRequest& request) {
    RecordedRequest recorded{request.method, request.target, request.path, request.headers,
                             request.body};
    // Copied out under the lock and run after it is released, so a slow responder does not hold up
    // other requests and may itself call on() or requests().
    Responder responder;
    {
      std::lock_guard lock(mu);
      requests.push_back(recorded);
      // An entry for the exact method is tried before "*": with GET /x and * /x listed, a GET
      // takes the first and a POST the second.
      for (const std::string& method : {request.method, std::string("*")}) {
        if (auto it = table.find({method, request.path}); it != table.end()) {
          responder = it->second;
          break;
        }
      }
    }
    arrived.notify_all();
    if (!responder) return net::ServerResponse::text(404, "404 page not found\n");
    return responder(recorded);
  }
};

FakeHttpServer::FakeHttpServer(Tls tls) : shared_(std::make_shared<Shared>()), tls_(tls) {
  net::Router router;
  // The shared part outlives the server object for requests still in flight.
  router.fallback([shared = shared_](const net::ServerRequest& r) { return shared->answer(r); });
  net::HttpServerOptions options;
  if (tls == Tls::kOn) {
    const TestCertificates& certs = testCertificates();
    options.tls = net::TlsFiles{certs.serverCertificate, certs.serverKey};
  }
  server_ = std::make_unique<net::HttpServer>(std::move(router), std::move(options));
  port_ = server_->start();
}

FakeHttpServer::~FakeHttpServer() { stop(); }

void FakeHttpServer::stop() { server_->stop(); }

void FakeHttpServer::on(const std::string& method, const std::string& path,
                        net::ServerResponse response) {
  on(method, path, [response = std::move(response)](const RecordedRequest&) { return response; });
}

void FakeHttpServer::on(const std::string& method, const std::string& path, Responder responder) {
  std::lock_guard lock(shared_->mu);
  // A later call for the same method and path replaces the earlier reply.
  shared_->table[{method, path}] = std::move(responder);
}

std::string FakeHttpServer::url() const {
  return std::string(tls_ == Tls::kOn ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

std::vector<RecordedRequest> FakeHttpServer::requests(std::string_view method,
                                                      std::string_view path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a copy, so moving its elements out leaves the log intact.
  for (auto& r : requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// Counts requests of any method and path since construction, unlisted ones included. It may return
// before the answer has been computed, since the request is recorded first.
bool FakeHttpServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(shared_->mu);
  return shared_->arrived.wait_for(lock, timeout, [&] { return shared_->requests.size() >= n; });
}

net::ServerResponse FakeHttpServer::reply(int status, std::string body,
                                          std::vector<net::HttpHeader> headers) {
  net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

net::ServerResponse FakeHttpServer::json(int status, std::string body) {
  return reply(status, std::move(body), {{"Content-Type", "application/json"}});
}

}  // namespace vorna::testing
