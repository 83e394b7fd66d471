/*
 * Splits an http(s) URL into the parts a request needs, writes those parts back as text, and
 * resolves references against a base URL. parseHttpUrl peels the text from the left (scheme,
 * authority, then path and query) and throws on a malformed piece, so what it returns has a
 * non-empty host, a port from 1 to 65535 and a target starting with "/". resolveReference relies
 * on such a parsed base. It returns plain text and does not validate it, so a bad reference only
 * shows when the result is parsed in turn.
 */
#include "net/http_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vorna::net {

namespace {

constexpr std::string_view kBadUrl = "URL using bad/illegal format or missing URL";

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The length of a leading "scheme:" (without the colon), or 0 when text has none.
size_t schemeLength(std::string_view text) {
  if (text.empty() || std::isalpha(static_cast<unsigned char>(text[0])) == 0) return 0;
  size_t i = 1;
  while (i < text.size() && isSchemeChar(text[i])) ++i;
  // "localhost:8080" gives 9, just as a real scheme would, so parseHttpUrl looks for "://" before
  // it asks here.
  return i < text.size() && text[i] == ':' ? i : 0;
}

// Blanks, control bytes and non-ASCII bytes as %XX; everything else as it is.
std::string encodeUnsafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // "%" passes through, so escapes already in the text are not encoded twice: "a b%20c" becomes
    // "a%20b%20c".
    if (c > 0x20 && c < 0x7f) {
      out += ch;
    } else {
      appendPercentEncoded(out, c);
    }
  }
  return out;
}

bool validHost(std::string_view host, bool bracketed) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [&](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (bracketed) return hexValue(c) >= 0 || c == ':' || c == '.';
    return c > 0x20 && c < 0x7f &&
           std::string_view("/?#@[]\\<>\"{}|^`").find(ch) == std::string_view::npos;
  });
}

int parsePort(std::string_view text, int fallback) {
  if (text.empty()) return fallback;
  // Five digits at most keep std::stoi from overflowing; the range is checked afterwards, so
  // "99999" fails there.
  if (text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw Error(std::string(kBadUrl));
  }
  int port = std::stoi(std::string(text));
  if (port < 1 || port > 65535) throw Error(std::string(kBadUrl));
  return port;
}

// RFC 3986 section 5.2.4: "." and ".." segments removed from an absolute path.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 1;  // past the leading "/"
  bool trailingSlash = false;
  // With "<=", a path ending in "/" yields a last empty segment, which keeps its slash: "/a/"
  // gives "a" and "", written back as "/a/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // Only the value from the last segment survives the loop: "/a/b/.." becomes "/a/", but
    // "/a/b/../c" becomes "/a/c".
    trailingSlash = segment == "." || segment == "..";
    if (segment == "..") {
      // A ".." above the root is dropped: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view s : segments) {
    out += '/';
    out += s;
  }
  if (trailingSlash || out.empty()) out += '/';
  return out;
}

}  // namespace

std::string HttpUrl::hostText() const {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string HttpUrl::authority() const {
  return port == defaultPort() ? hostText() : hostAndPort();
}

std::string HttpUrl::hostAndPort() const { return hostText() + ":" + std::to_string(port); }

std::string HttpUrl::text() const { return scheme + "://" + authority() + target; }

HttpUrl parseHttpUrl(std::string_view text) {
  HttpUrl url;
  std::string_view rest = text;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    if (schemeLength(text) != sep) throw Error(std::string(kBadUrl));
    url.scheme = asciiLower(text.substr(0, sep));
    rest = text.substr(sep + 3);
  } else {
    url.scheme = "http";
  }
  if (url.scheme != "http" && url.scheme != "https") throw Error("Unsupported protocol");

  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view remainder = rest.substr(authorityEnd);
  // The last "@" counts, so userinfo may itself contain one: "a@b@host" has the host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view portText;
  bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) throw Error(std::string(kBadUrl));
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') throw Error(std::string(kBadUrl));
    if (!after.empty()) portText = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  if (!validHost(url.host, bracketed)) throw Error(std::string(kBadUrl));
  url.port = parsePort(portText, url.defaultPort());
  // Stays false for "host:", which gets the default port.
  url.portGiven = !portText.empty();

  remainder = remainder.substr(0, remainder.find('#'));
  url.target = encodeUnsafe(remainder);
  if (url.target.empty() || url.target.front() == '?') url.target.insert(0, "/");
  return url;
}

std::string resolveReference(const HttpUrl& base, std::string_view reference) {
  // With the fragment cut first, "#top" counts as empty and resolves to the base itself, query
  // included.
  reference = reference.substr(0, reference.find('#'));
  if (schemeLength(reference) > 0) return std::string(reference);
  if (reference.starts_with("//")) return base.scheme + ":" + std::string(reference);
  const std::string origin = base.scheme + "://" + base.authority();
  std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  if (reference.empty()) return origin + base.target;
  if (reference.front() == '?') return origin + std::string(basePath) + std::string(reference);
  size_t queryStart = std::min(reference.find('?'), reference.size());
  std::string path(reference.substr(0, queryStart));
  if (path.front() != '/') {
    // Everything up to the last "/" of the base path is kept: "c" against "/a/b?x" gives "/a/c".
    path.insert(0, basePath.substr(0, basePath.rfind('/') + 1));
  }
  return origin + removeDotSegments(path) + std::string(reference.substr(queryStart));
}

}  // namespace vorna::net
