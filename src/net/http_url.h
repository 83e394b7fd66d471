#pragma once

#include <string>
#include <string_view>

namespace vorna::net {

// An http or https URL split into what a request needs.
struct HttpUrl {
  std::string scheme;    // "http" or "https"
  std::string userinfo;  // as written before "@", "" when none
  std::string host;      // IPv6 literals without brackets
  int port = 0;          // as written, or the scheme's default
  bool portGiven = false;
  std::string target;  // path and query ("/" when the path is empty), no fragment

  bool https() const { return scheme == "https"; }
  int defaultPort() const { return https() ? 443 : 80; }
  // host, bracketed when it is an IPv6 literal.
  std::string hostText() const;
  // What a Host header carries: host, and ":port" unless it is the scheme's default.
  std::string authority() const;
  // host:port, the port always written (a CONNECT target).
  std::string hostAndPort() const;
  // The absolute form without userinfo: scheme://authority target.
  std::string text() const;
};

// Parses an absolute http(s) URL; a text without "://" is taken as http. Blanks and bytes
// outside printable ASCII in the path and query are percent-encoded. Throws vorna::Error with
// the reason alone: "Unsupported protocol" or "URL using bad/illegal format or missing URL".
HttpUrl parseHttpUrl(std::string_view text);

// The URL a Location value points at, relative to base (an absolute URL, "//host/...", an
// absolute or relative path, or a query), dot segments removed.
std::string resolveReference(const HttpUrl& base, std::string_view reference);

}  // namespace vorna::net
