/*
 * Picks the HTTP proxy for a request from environment variables and the no_proxy list.
 * fromEnvironment takes a snapshot of the settings; proxyFor chooses one by the URL's scheme, asks
 * noProxyMatches whether the host is exempt, and only then parses the proxy URL and builds its
 * authorization value. A malformed no_proxy entry is skipped, while an unusable proxy URL throws.
 * Nothing is cached or shared between calls.
 */
#include "net/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "base/error.h"
#include "base/text.h"
#include "net/http_header.h"
#include "net/http_wire.h"

namespace vorna::net {

namespace {

std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// An IPv4 or IPv6 address as bytes (4 or 16 of them).
struct IpAddress {
  std::array<unsigned char, 16> bytes{};
  size_t size = 0;
};

// The size tells the families apart: IPv4 uses only the first 4 bytes. Text in neither form, such
// as a host name, gives nullopt.
std::optional<IpAddress> parseIp(const std::string& text) {
  IpAddress ip;
  if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
  } else if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
  } else {
    return std::nullopt;
  }
  return ip;
}

// Whether ip lies in "ADDR" or "ADDR/BITS".
bool inRange(const IpAddress& ip, std::string_view range) {
  size_t slash = range.find('/');
  std::optional<IpAddress> base = parseIp(std::string(range.substr(0, slash)));
  if (!base || base->size != ip.size) return false;
  size_t bits = ip.size * 8;
  if (slash != std::string_view::npos) {
    std::string_view digits = range.substr(slash + 1);
    // At most three digits, so std::stoi cannot overflow; a count above the address width is cut
    // to it below, so /99 on IPv4 means /32.
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    bits = std::min(bits, static_cast<size_t>(std::stoi(std::string(digits))));
  }
  for (size_t i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((ip.bytes[i / 8] & mask) != (base->bytes[i / 8] & mask)) return false;
  }
  return true;
}

// One no_proxy entry split into its host part and an optional port.
struct NoProxyEntry {
  std::string host;
  std::optional<int> port;
};

// The entry must not be empty, since front() is read at once; noProxyMatches skips empty ones
// first.
std::optional<NoProxyEntry> splitEntry(std::string_view entry) {
  NoProxyEntry out;
  std::string_view portText;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.host = std::string(entry.substr(1, close - 1));
    std::string_view after = entry.substr(close + 1);
    if (after.starts_with(':')) {
      portText = after.substr(1);
    } else {
      out.host += after;  // "[::1]/128"
    }
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    // Exactly one colon means host:port; a bare IPv6 address has at least two and is kept whole.
    size_t colon = entry.find(':');
    out.host = std::string(entry.substr(0, colon));
    portText = entry.substr(colon + 1);
  } else {
    out.host = std::string(entry);
  }
  if (!portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(),
                                            [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    out.port = std::stoi(std::string(portText));
  }
  return out;
}

std::string trimDots(std::string_view name) {
  while (name.starts_with('.')) name.remove_prefix(1);
  while (name.ends_with('.')) name.remove_suffix(1);
  return asciiLower(name);
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return {firstSet({"http_proxy"}), firstSet({"https_proxy", "HTTPS_PROXY"}),
          firstSet({"all_proxy", "ALL_PROXY"}), firstSet({"no_proxy", "NO_PROXY"})};
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, int port) {
  const std::string name = trimDots(host);
  const std::optional<IpAddress> ip = parseIp(name);
  size_t start = 0;
  while (start < noProxy.size()) {
    // The min turns "no separator left" into the end of the list. In "a, b" the blank after the
    // comma yields an empty entry, which is skipped.
    size_t end = std::min(noProxy.find_first_of(", \t", start), noProxy.size());
    std::string_view entry = noProxy.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    std::optional<NoProxyEntry> parsed = splitEntry(entry);
    if (!parsed || (parsed->port && *parsed->port != port)) continue;
    const std::string pattern = trimDots(parsed->host);
    if (pattern.empty()) continue;
    if (ip && inRange(*ip, pattern)) return true;
    // The added dot keeps the match on a label boundary: "example.org" covers "a.example.org" but
    // not "notexample.org".
    if (name == pattern || name.ends_with("." + pattern)) return true;
  }
  return false;
}

std::optional<Proxy> proxyFor(const ProxyEnv& env, const HttpUrl& url) {
  std::string text = url.https() ? env.httpsProxy : env.httpProxy;
  if (text.empty()) text = env.allProxy;
  if (text.empty() || noProxyMatches(env.noProxy, url.host, url.port)) return std::nullopt;
  if (size_t sep = text.find("://");
      sep != std::string::npos && asciiLower(text.substr(0, sep)) != "http") {
    throw Error("Unsupported proxy scheme: " + text.substr(0, sep));
  }
  Proxy proxy;
  try {
    proxy.url = parseHttpUrl(text);
  } catch (const Error&) {
    throw Error("Unsupported proxy syntax in '" + text + "'");
  }
  if (!proxy.url.portGiven) proxy.url.port = 1080;
  if (!proxy.url.userinfo.empty()) {
    const std::string& userinfo = proxy.url.userinfo;
    // Split before decoding, so an encoded colon (%3A) in the user name is not taken for the
    // separator. Without a colon the password is empty: for "user", both offsets end at 4.
    size_t colon = std::min(userinfo.find(':'), userinfo.size());
    proxy.authorization = basicAuthorization(
        wire::percentDecode(userinfo.substr(0, colon), false),
        wire::percentDecode(userinfo.substr(std::min(colon + 1, userinfo.size())), false));
  }
  return proxy;
}

}  // namespace vorna::net
