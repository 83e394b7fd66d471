/*
 * Checks how absolute URLs are split, refused and resolved, with tables whose rows run under a
 * trace of their input so that a failure names its row. The resolving test builds its base with
 * the same parser the first two tests cover, so a parser failure can surface there as well.
 * Refusals are compared by the exact reason text.
 */
#include "net/http_url.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace vorna::net {
namespace {

using testing::errorOf;

TEST(HttpUrlTest, SplitsWhatARequestNeeds) {
  struct Case {
    std::string text;
    std::string scheme, host;
    int port;
    std::string target, authority;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x?q=1#frag", "http", "127.0.0.1", 8080, "/x?q=1", "127.0.0.1:8080"},
      {"HTTPS://Forge.Example", "https", "Forge.Example", 443, "/", "Forge.Example"},
      {"https://h:443/a", "https", "h", 443, "/a", "h"},
      {"http://[::1]:9/p", "http", "::1", 9, "/p", "[::1]:9"},
      {"http://[::1]", "http", "::1", 80, "/", "[::1]"},
      {"http://h?only=query", "http", "h", 80, "/?only=query", "h"},
      {"http://h:/x", "http", "h", 80, "/x", "h"},
      {"localhost:3000/api", "http", "localhost", 3000, "/api", "localhost:3000"},
      {"http://h/a b/\xc3\xa9?q=a b", "http", "h", 80, "/a%20b/%C3%A9?q=a%20b", "h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HttpUrl url = parseHttpUrl(c.text);
    EXPECT_EQ(url.scheme, c.scheme);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.authority(), c.authority);
  }
  EXPECT_EQ(parseHttpUrl("http://u:p@h:1/x").userinfo, "u:p");
  EXPECT_EQ(parseHttpUrl("http://[::1]/").hostAndPort(), "[::1]:80");
}

TEST(HttpUrlTest, RefusesWhatItCannotReach) {
  const std::string bad = "URL using bad/illegal format or missing URL";
  struct Case {
    std::string text, reason;
  };
  // Ports 0 and 65536 are the nearest values on either side of the valid range, 1 to 65535.
  const Case cases[] = {
      {"ftp://h/x", "Unsupported protocol"},
      {"", bad},
      {"http://", bad},
      {"http:///x", bad},
      {"http://h:0/", bad},
      {"http://h:65536/", bad},
      {"http://h:8o/", bad},
      {"http://[::1/", bad},
      {"http://[::1]x/", bad},
      {"http://a b/", bad},
      {"1http://h/", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf([&] { parseHttpUrl(c.text); }), c.reason);
  }
}

TEST(HttpUrlTest, ResolvesLocationsAgainstTheRequestUrl) {
  const HttpUrl base = parseHttpUrl("https://h:8443/a/b/c?x=1");
  struct Case {
    std::string reference, want;
  };
  // The last segment of /a/b/c goes before a relative path is joined, so "../d/./e" runs from
  // /a/b/ over /a/ to /a/d/e. Surplus ".." segments stop at the root.
  const Case cases[] = {
      {"http://other/z", "http://other/z"},
      {"//other:1/z", "https://other:1/z"},
      {"/root?y=2#frag", "https://h:8443/root?y=2"},
      {"d", "https://h:8443/a/b/d"},
      {"../d/./e", "https://h:8443/a/d/e"},
      {"../../../..", "https://h:8443/"},
      {".", "https://h:8443/a/b/"},
      {"?y=2", "https://h:8443/a/b/c?y=2"},
      {"", "https://h:8443/a/b/c?x=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(resolveReference(base, c.reference), c.want);
  }
}

}  // namespace
}  // namespace vorna::net
