#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "net/http_header.h"

namespace vorna::net {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<HttpHeader> headers{};
  // A present body is sent even when empty ("Content-Length: 0"); an absent one sends none.
  std::optional<std::string> body{};
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in the order received
  std::string body;

  // Case-insensitive lookup of the first header with that name; "" when absent.
  std::string header(std::string_view name) const;
};

// The seam for code that sends HTTP requests, so its logic can be tested with a fake.
struct HttpDoer {
  virtual ~HttpDoer();
  // Throws vorna::Error on transport failure; any status is a response.
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// kSameOrigin follows only redirects to the same scheme, host and port; one to another origin
// is the response.
enum class Redirects { kFollow, kSameOrigin, kDontFollow };

// HTTP/1.1 client (TLS through OpenSSL). Thread-safe and cheap to construct: idle keep-alive
// connections are shared by every client of the process. Trusts the system store, or
// SSL_CERT_FILE / SSL_CERT_DIR when set; honours the usual proxy variables (http_proxy,
// https_proxy, all_proxy, no_proxy) the way curl reads them.
//
// Headers it adds beyond the caller's: Host, Content-Length (for a present body, and for a
// POST without one), User-Agent "vorna" and Accept "*/*" (a caller's User-Agent or Accept
// replaces them). It never sends "Expect: 100-continue" nor a Content-Type of its own. A
// header whose name is not a token or whose value holds CR, LF or NUL is refused before
// anything is sent (the error names the header, never its value).
// Redirects (when followed, at most 10): 301 and 302 turn a POST into a GET without body, 303
// any method but HEAD; 307 and 308 keep method and body, but only within the origin (to
// another origin they are the response); Authorization and Cookie are not carried to another
// host; a redirect from https to http is refused.
// A request that fails on a kept-alive connection before any byte of the answer arrived is
// sent again on a new connection only when none of it was written or its method is
// idempotent (GET, HEAD, PUT, DELETE, OPTIONS, TRACE).
class HttpClient : public HttpDoer {
 public:
  static constexpr size_t kDefaultMaxBodyBytes = size_t{64} << 20;

  // nullopt: no time-out. Otherwise the total time of one request, redirects included.
  // A response body above maxBodyBytes is a transport failure.
  explicit HttpClient(std::optional<std::chrono::milliseconds> timeout,
                      Redirects redirects = Redirects::kFollow,
                      size_t maxBodyBytes = kDefaultMaxBodyBytes);
  // Also ends every request at once (with `<Method> "<url>": Operation was cancelled`) when
  // `cancel` is cancelled: the client of a service's background loop, which must not hold up
  // its shutdown by a long-poll or a peer that does not answer.
  HttpClient(std::optional<std::chrono::milliseconds> timeout, Redirects redirects,
             std::shared_ptr<const CancellationToken> cancel);

  // Any method. Transport failures (time-outs included) throw vorna::Error
  // `<Method> "<url>": <reason>`, e.g. `Post "http://127.0.0.1:1/x": Couldn't connect to server`.
  HttpResponse send(const HttpRequest& request) const;
  HttpResponse send(const HttpRequest& request) override;

 private:
  std::optional<std::chrono::milliseconds> timeout_;
  Redirects redirects_;
  size_t maxBodyBytes_;
  std::shared_ptr<const CancellationToken> cancel_;
};

// "POST" -> "Post": the method as transport errors name it.
std::string methodTitle(std::string_view method);

}  // namespace vorna::net
