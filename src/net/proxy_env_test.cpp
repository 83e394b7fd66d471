/*
 * Checks the proxy choice in three stages: the no_proxy matching, the pick of a proxy for a URL,
 * and the reading of the variables. The first two pass their settings in directly and leave the
 * process environment alone. Only the last sets real variables, through ScopedEnv.
 */
#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vorna::net {
namespace {

using testing::errorOf;
using testing::ScopedEnv;

TEST(ProxyEnvTest, NoProxyMatchesNamesAddressesAndPorts) {
  struct Case {
    std::string noProxy, host;
    int port;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.example", 80, true},
      {"", "h.example", 80, false},
      {"example.com", "example.com", 80, true},
      {"example.com", "API.Example.COM.", 80, true},
      {".example.com", "example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {"a.test, b.test", "x.b.test", 80, true},
      {"a.test b.test", "b.test", 80, true},
      {"a.test,,", "b.test", 80, false},
      {"*.test", "x.test", 80, false},  // only "*" alone is a wildcard
      {"10.0.0.0/8", "10.1.2.3", 80, true},
      {"10.0.0.0/8", "11.1.2.3", 80, false},
      {"10.0.0.0/8", "10.example", 80, false},
      {"192.168.1.7", "192.168.1.7", 80, true},
      {"::1", "::1", 80, true},
      {"fd00::/8", "fd12::5", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
      {"h.test:8080", "h.test", 8080, true},
      {"h.test:8080", "h.test", 443, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("no_proxy=" + c.noProxy + " host=" + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.bypass);
  }
}

TEST(ProxyEnvTest, PicksTheProxyForTheScheme) {
  struct Case {
    ProxyEnv env;
    std::string url;
    std::string proxy;  // host:port, "" for none
    std::string authorization = "";
  };
  const Case cases[] = {
      {{"h1:3128", "h2:3129", "", ""}, "http://x/", "h1:3128"},
      {{"h1:3128", "h2:3129", "", ""}, "https://x/", "h2:3129"},
      {{"", "h2:3129", "", ""}, "http://x/", ""},
      {{"", "", "http://all:1/", ""}, "http://x/", "all:1"},
      {{"", "", "all:1", ""}, "https://x/", "all:1"},
      {{"http://p", "", "", ""}, "http://x/", "p:1080"},
      {{"http://[::1]:9", "", "", ""}, "http://x/", "[::1]:9"},
      {{"h1:3128", "", "", "x"}, "http://x:81/", ""},
      {{"http://user:p%40ss@p:1", "", "", ""}, "http://x/", "p:1", "Basic dXNlcjpwQHNz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " http_proxy=" + c.env.httpProxy + " https_proxy=" + c.env.httpsProxy +
                 " all_proxy=" + c.env.allProxy);
    std::optional<Proxy> proxy = proxyFor(c.env, parseHttpUrl(c.url));
    // Without a proxy both values compare as empty text, so an unexpected proxy or authorization
    // shows up as a mismatch.
    EXPECT_EQ(proxy ? proxy->url.hostAndPort() : "", c.proxy);
    EXPECT_EQ(proxy ? proxy->authorization : "", c.authorization);
  }
  const HttpUrl target = parseHttpUrl("http://x/");
  EXPECT_EQ(errorOf([&] {
              proxyFor({"socks5://p:1080", "", "", ""}, target);
            }),
            "Unsupported proxy scheme: socks5");
  // The port is not a number, so parseHttpUrl throws; proxyFor replaces that error with one that
  // quotes the whole proxy text.
  EXPECT_EQ(errorOf([&] {
              proxyFor({"http://p:port", "", "", ""}, target);
            }),
            "Unsupported proxy syntax in 'http://p:port'");
}

TEST(ProxyEnvTest, ReadsHttpProxyInLowerCaseOnlyAndTheOthersInEither) {
  // Variables set to "" count as unset, so https_proxy and no_proxy fall through to their
  // upper-case forms. all_proxy is set in both cases to show that the lower case wins, and
  // HTTP_PROXY holds a value that must not appear in the result.
  ScopedEnv a("http_proxy", ""), b("HTTP_PROXY", "upper-http:1"), c("https_proxy", ""),
      d("HTTPS_PROXY", "upper-https:2"), e("all_proxy", "lower-all:3"),
      f("ALL_PROXY", "upper-all:4"), g("no_proxy", ""), h("NO_PROXY", "upper-no");
  ProxyEnv env = ProxyEnv::fromEnvironment();
  EXPECT_EQ(env.httpProxy, "");
  EXPECT_EQ(env.httpsProxy, "upper-https:2");
  EXPECT_EQ(env.allProxy, "lower-all:3");
  EXPECT_EQ(env.noProxy, "upper-no");
}

}  // namespace
}  // namespace vorna::net
