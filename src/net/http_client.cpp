#include "net/http_client.h"

#include <algorithm>

#include "base/blocking.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "net/http_connection.h"
#include "net/http_response_reader.h"
#include "net/http_url.h"
#include "net/proxy_env.h"
#include "net/tls_client.h"

namespace vorna::net {

namespace {

constexpr int kMaxRedirects = 10;
// What a proxy's answer to CONNECT may carry (a refusal's text).
constexpr size_t kMaxConnectReplyBytes = size_t{1} << 20;

bool hasHeader(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (headerNameEquals(h.name, name)) return true;
  }
  return false;
}

void removeHeaders(std::vector<HttpHeader>& headers,
                   std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    for (std::string_view name : names) {
      if (headerNameEquals(h.name, name)) return true;
    }
    return false;
  });
}

// Where a request goes and how: the URL, the proxy in between, the trust for TLS, and the pool
// key of connections that lead there.
struct Route {
  HttpUrl url;
  std::optional<Proxy> proxy;
  TrustStore trust;
  std::string key;
};

Route routeFor(const HttpUrl& url, const ProxyEnv& proxies, const TrustStore& trust) {
  Route route{url, proxyFor(proxies, url), trust, {}};
  route.key = url.scheme + "://" + asciiLower(url.hostAndPort());
  if (route.proxy) {
    route.key +=
        " via " + asciiLower(route.proxy->url.hostAndPort()) + " " + route.proxy->authorization;
  }
  if (url.https()) route.key += " trusting " + trust.file + " " + trust.dir;
  return route;
}

bool isToken(std::string_view text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// What would change the framing of the request on the wire is refused before anything is sent:
// a value with CR or LF would end the head early (a token read from a file with its newline).
void checkRequest(const HttpRequest& request) {
  if (!isToken(request.method)) throw Error("invalid request method " + quote(request.method));
  for (const HttpHeader& h : request.headers) {
    if (!isToken(h.name)) throw Error("invalid header name " + quote(h.name));
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw Error("header " + quote(h.name) + " has a value with CR, LF or NUL");
    }
  }
}

bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

std::string requestHead(const HttpRequest& request, const Route& route) {
  const HttpUrl& url = route.url;
  const bool absoluteForm = route.proxy && !url.https();
  std::string head =
      request.method + " " + (absoluteForm ? url.text() : url.target) + " HTTP/1.1\r\n";
  auto add = [&](std::string_view name, std::string_view value) {
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  };
  if (!hasHeader(request.headers, "Host")) add("Host", url.authority());
  if (absoluteForm && !route.proxy->authorization.empty() &&
      !hasHeader(request.headers, "Proxy-Authorization")) {
    add("Proxy-Authorization", route.proxy->authorization);
  }
  if (!hasHeader(request.headers, "User-Agent")) add("User-Agent", "vorna");
  if (!hasHeader(request.headers, "Accept")) add("Accept", "*/*");
  for (const HttpHeader& h : request.headers) {
    // The framing is ours to set.
    if (headerNameEquals(h.name, "Content-Length") ||
        headerNameEquals(h.name, "Transfer-Encoding")) {
      continue;
    }
    add(h.name, h.value);
  }
  if (request.body || request.method == "POST") {
    add("Content-Length", std::to_string(request.body ? request.body->size() : 0));
  }
  head += "\r\n";
  return head;
}

// A connection to the route's server: directly, or through the proxy (a CONNECT tunnel for
// https), with TLS started for https.
std::unique_ptr<Connection> dial(const Route& route, const Deadline& deadline) {
  const HttpUrl& url = route.url;
  if (!route.proxy) {
    auto connection = Connection::open(url.host, url.port, "host", deadline);
    if (url.https()) connection->startTls(url.host, route.trust, deadline);
    return connection;
  }
  const Proxy& proxy = *route.proxy;
  auto connection = Connection::open(proxy.url.host, proxy.url.port, "proxy", deadline);
  if (!url.https()) return connection;
  std::string connect =
      "CONNECT " + url.hostAndPort() + " HTTP/1.1\r\nHost: " + url.hostAndPort() + "\r\n";
  if (!proxy.authorization.empty())
    connect += "Proxy-Authorization: " + proxy.authorization + "\r\n";
  connect += "User-Agent: vorna\r\n\r\n";
  connection->send(connect, deadline);
  ReadResponse answer = readResponse(*connection, "CONNECT", deadline, kMaxConnectReplyBytes);
  if (answer.response.status < 200 || answer.response.status >= 300) {
    throw Error("CONNECT tunnel failed, response " + std::to_string(answer.response.status));
  }
  connection->startTls(url.host, route.trust, deadline);
  return connection;
}

// One request and its response on a pooled connection when there is one, else a new one. A
// pooled connection that fails before any byte of the response arrives (the server closed it
// meanwhile) is replaced by a new one once, when the request cannot have reached the server
// (none of it was written) or may be repeated (an idempotent method).
HttpResponse exchange(const HttpRequest& request, const Route& route, const Deadline& deadline,
                      size_t maxBodyBytes) {
  ConnectionPool& pool = ConnectionPool::shared();
  std::string message = requestHead(request, route);
  if (request.body) message += *request.body;
  const bool closeAfter = hasHeader(request.headers, "Connection") &&
                          asciiLower(headerValue(request.headers, "Connection")) == "close";

  auto roundTrip = [&](std::unique_ptr<Connection>& connection) {
    const size_t receivedBefore = connection->receivedBytes();
    const bool sentAll = connection->send(message, deadline);
    ReadResponse answer;
    try {
      answer = readResponse(*connection, request.method, deadline, maxBodyBytes);
    } catch (const Timeout&) {
      throw;
    } catch (const Error&) {
      // The peer stopped reading the request and closed without a word.
      if (!sentAll && connection->receivedBytes() == receivedBefore) {
        throw Error("Failure when sending data to the peer");
      }
      throw;
    }
    if (sentAll && answer.keepAlive && !closeAfter) pool.put(route.key, std::move(connection));
    return std::move(answer.response);
  };

  if (std::unique_ptr<Connection> pooled = pool.take(route.key)) {
    const size_t receivedBefore = pooled->receivedBytes();
    const size_t sentBefore = pooled->sentBytes();
    try {
      return roundTrip(pooled);
    } catch (const Timeout&) {
      throw;
    } catch (const Error&) {
      if (pooled == nullptr || pooled->receivedBytes() != receivedBefore) throw;
      if (pooled->sentBytes() != sentBefore && !isIdempotent(request.method)) throw;
    }
  }
  std::unique_ptr<Connection> fresh = dial(route, deadline);
  return roundTrip(fresh);
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect asks for.
HttpRequest redirected(const HttpRequest& request, const HttpUrl& from, int status,
                       std::string_view location) {
  HttpRequest next = request;
  next.url = resolveReference(from, location);
  const bool toGet = (status == 303 && request.method != "HEAD") ||
                     ((status == 301 || status == 302) && request.method == "POST");
  if (toGet) {
    next.method = "GET";
    next.body.reset();
    removeHeaders(next.headers, {"Content-Type"});
  }
  const HttpUrl to = parseHttpUrl(next.url);
  if (from.https() && !to.https()) throw Error("Refusing a redirect from https to http");
  if (to.scheme != from.scheme || asciiLower(to.host) != asciiLower(from.host) ||
      to.port != from.port) {
    // Credentials meant for one server are not handed to another.
    removeHeaders(next.headers, {"Authorization", "Cookie"});
  }
  return next;
}

bool sameOrigin(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && asciiLower(a.host) == asciiLower(b.host) && a.port == b.port;
}

// Whether the client follows a redirect from `from` to `location`; a request body never
// goes to another origin (it may hold credentials).
bool follows(Redirects policy, const HttpRequest& request, const HttpUrl& from, int status,
             std::string_view location) {
  if (policy == Redirects::kDontFollow || !isFollowedRedirect(status) || location.empty()) {
    return false;
  }
  const HttpUrl to = parseHttpUrl(resolveReference(from, location));
  if (sameOrigin(from, to)) return true;
  if (policy == Redirects::kSameOrigin) return false;
  return !((status == 307 || status == 308) && request.body);
}

HttpUrl requestUrl(const std::string& text) {
  HttpUrl url = parseHttpUrl(text);
  if (!url.userinfo.empty()) throw Error("credentials in the URL are not supported");
  return url;
}

}  // namespace

HttpDoer::~HttpDoer() = default;

std::string HttpResponse::header(std::string_view name) const { return headerValue(headers, name); }

std::string methodTitle(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (i == 0 && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> timeout, Redirects redirects,
                       size_t maxBodyBytes)
    : timeout_(timeout), redirects_(redirects), maxBodyBytes_(maxBodyBytes) {}

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> timeout, Redirects redirects,
                       std::shared_ptr<const CancellationToken> cancel)
    : timeout_(timeout),
      redirects_(redirects),
      maxBodyBytes_(kDefaultMaxBodyBytes),
      cancel_(std::move(cancel)) {}

HttpResponse HttpClient::send(const HttpRequest& request) {
  return static_cast<const HttpClient&>(*this).send(request);
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  // A call waits on its peer: a server worker making it is stood in for meanwhile.
  const BlockingRegion waitingOnPeer;
  struct TlsThreadState {
    bool used = false;
    ~TlsThreadState() {
      if (used) releaseTlsThreadState();
    }
  } tlsThreadState;
  try {
    const Deadline deadline(timeout_, cancel_ ? cancel_->fd() : -1);
    const ProxyEnv proxies = ProxyEnv::fromEnvironment();
    const TrustStore trust = TrustStore::fromEnvironment();
    checkRequest(request);
    HttpRequest current = request;
    for (int followed = 0;; ++followed) {
      const HttpUrl url = requestUrl(current.url);
      tlsThreadState.used |= url.https();
      HttpResponse response =
          exchange(current, routeFor(url, proxies, trust), deadline, maxBodyBytes_);
      const std::string location = response.header("Location");
      if (!follows(redirects_, current, url, response.status, location)) return response;
      if (followed == kMaxRedirects) throw Error("Number of redirects hit maximum amount");
      current = redirected(current, url, response.status, location);
    }
  } catch (const Error& e) {
    throw Error(methodTitle(request.method) + " " + quote(request.url) + ": " + e.what());
  }
}

}  // namespace vorna::net
