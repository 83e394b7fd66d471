#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_url.h"

namespace vorna::net {

// The proxy variables of the environment, read the way curl reads them: http_proxy in lower
// case only (HTTP_PROXY may be set by a CGI caller), the others in either case, lower case
// first. An empty value counts as unset.
struct ProxyEnv {
  std::string httpProxy;   // http_proxy
  std::string httpsProxy;  // https_proxy, HTTPS_PROXY
  std::string allProxy;    // all_proxy, ALL_PROXY
  std::string noProxy;     // no_proxy, NO_PROXY

  static ProxyEnv fromEnvironment();
};

// A proxy to reach a URL through (plain HTTP to the proxy itself).
struct Proxy {
  HttpUrl url;                // as configured, default port 1080
  std::string authorization;  // "Basic ..." from the URL's user:password, "" when none
};

// Whether no_proxy exempts host (a name or an IP literal) on port. The list is separated by
// commas or blanks; "*" exempts every host; a name matches itself and its subdomains (a
// leading "." is ignored); an IP address matches itself, "ADDR/BITS" a range; an entry
// with ":PORT" only that port.
bool noProxyMatches(std::string_view noProxy, std::string_view host, int port);

// The proxy for a request to url, or nullopt for a direct connection. Throws vorna::Error
// with the reason when the configured proxy URL cannot be used.
std::optional<Proxy> proxyFor(const ProxyEnv& env, const HttpUrl& url);

}  // namespace vorna::net
