#include "identity/tea_config.h"

#include <gtest/gtest.h>

#include "identity/identity_test_support.h"
#include "support/test_util.h"

namespace vorna {
namespace {

using testing::IdentityFixtureEnv;

constexpr const char* kLinuxConfig = ".config/tea/config.yml";
constexpr const char* kMacConfig = "Library/Application Support/tea/config.yml";

TEST(TeaLoginHostTest, HostWithoutPortOrBrackets) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://forge.example.com", "forge.example.com"},
      {"https://forge.example.com:3000/sub/path?x=1#f", "forge.example.com"},
      {"https://user:pass@forge.example.com/", "forge.example.com"},
      {"http://[fd00::1]:3000", "fd00::1"},
      {"http://[fd00::1]", "fd00::1"},
      {"https://Forge.Example.com", "Forge.Example.com"},
      {"//forge.example.com/x", "forge.example.com"},  // no scheme, but an authority
      {"forge.example.com", ""},                       // bare host: a path
      {"forge.example.com:3000", ""},                  // "forge.example.com" reads as scheme
      {"mailto:forge.example.com", ""},
      {"https://forge.example.com:30x0", std::nullopt},
      {"https://[fd00::1", std::nullopt},
      {"://forge.example.com", std::nullopt},
      {"1forge:3000", std::nullopt},  // colon in the first path segment
      {"https://forge example.com", std::nullopt},
      {"https://forge.example.com\n", std::nullopt},
      {"https://forge%2eexample.com", std::nullopt},  // ASCII may not be escaped in a host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(teaLoginHost(c.url), c.host);
  }
}

TEST(TeaConfigTest, ParsesLoginsAndRejectsOtherShapes) {
  std::optional<TeaConfig> config = parseTeaConfig(
      "preferences: {editor: vim}\n"
      "logins:\n"
      "  - name: main\n"
      "    url: https://forge.example.com\n"
      "    token: abc\n"
      "    default: true\n"
      "  - url: https://other.example.com\n");
  ASSERT_TRUE(config);
  ASSERT_EQ(config->logins.size(), 2u);
  EXPECT_EQ(config->logins[0].url, "https://forge.example.com");
  EXPECT_EQ(config->logins[0].token, "abc");
  EXPECT_EQ(config->logins[1].token, "");

  for (const char* bad : {"logins: {url: x}\n", "logins:\n  - [a, b]\n", "logins:\n  - url: [x]\n",
                          "logins: [\n", "- a\n- b\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseTeaConfig(bad));
  }
  EXPECT_TRUE(parseTeaConfig("")->logins.empty());
}

TEST(TeaConfigTest, TokenLookupRules) {
  struct Case {
    std::string why;
    std::string linux, mac;  // empty: no file
    std::string host, want;
  };
  const std::string matching = "logins:\n  - url: https://forge.example.com:3000\n    token: L\n";
  const Case cases[] = {
      {"port of the login is dropped", matching, "", "forge.example.com", "L"},
      {"host with a port never matches", matching, "", "forge.example.com:3000", ""},
      {"host compared case-sensitively", matching, "", "Forge.example.com", ""},
      {"first match wins even with an empty token",
       "logins:\n  - url: https://forge.example.com\n    token: \"\"\n"
       "  - url: https://forge.example.com\n    token: later\n",
       matching, "forge.example.com", ""},
      {"first file wins over the second", matching,
       "logins:\n  - url: https://forge.example.com\n    token: M\n", "forge.example.com", "L"},
      {"malformed first file falls back to the second", "logins: [oops\n",
       "logins:\n  - url: https://forge.example.com\n    token: M\n", "forge.example.com", "M"},
      {"unparsable and bare-host logins are skipped",
       "logins:\n  - url: https://forge.example.com:x\n    token: bad\n"
       "  - url: forge.example.com\n    token: bare\n"
       "  - url: http://forge.example.com/\n    token: good\n",
       "", "forge.example.com", "good"},
      {"no match anywhere", matching, matching, "other.example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    IdentityFixtureEnv f;
    if (!c.linux.empty()) f.writeHomeFile(kLinuxConfig, c.linux);
    if (!c.mac.empty()) f.writeHomeFile(kMacConfig, c.mac);
    EXPECT_EQ(tokenFromTeaConfig(c.host, f.env()), c.want);
  }
}

TEST(TeaConfigTest, NestingDeeperThanTheLimitIsRefusedWithItsPlace) {
  // Each form nests `n` collections below the top-level map.
  struct Form {
    const char* name;
    std::string (*text)(int n);
  };
  const Form forms[] = {
      {"flow lists",
       [](int n) { return "logins: " + std::string(n, '[') + "x" + std::string(n, ']') + "\n"; }},
      {"flow maps",
       [](int n) {
         std::string t = "logins: ";
         for (int i = 0; i < n; ++i) t += "{a: ";
         return t + "x" + std::string(n, '}') + "\n";
       }},
      {"block lists",
       [](int n) {
         std::string t = "logins:\n  ";
         for (int i = 0; i < n; ++i) t += "- ";
         return t + "x\n";
       }},
  };
  const std::string tooDeep = "nested deeper than 64 levels";
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    EXPECT_EQ(testing::errorOf([&] { parseTeaConfig(form.text(kMaxTeaConfigDepth - 1)); }),
              "(no error)");
    EXPECT_EQ(testing::errorOf([&] { parseTeaConfig(form.text(kMaxTeaConfigDepth)); }), tooDeep);
    // Far beyond what the loader itself could take.
    EXPECT_EQ(testing::errorOf([&] { parseTeaConfig(form.text(200000)); }), tooDeep);
  }
  // Deep nesting in a later document is never read; the first one counts.
  EXPECT_TRUE(parseTeaConfig("logins: []\n---\n" + forms[0].text(200000)));

  IdentityFixtureEnv f;
  const auto path = f.writeHomeFile(kLinuxConfig, forms[0].text(200000));
  EXPECT_EQ(testing::errorOf([&] { tokenFromTeaConfig("h", f.env()); }),
            "tea config " + path.string() + ": " + tooDeep);
}

TEST(TeaConfigTest, NoHomeMeansNoToken) {
  IdentityFixtureEnv f;
  f.writeHomeFile(kLinuxConfig, "logins:\n  - url: https://h\n    token: T\n");
  EXPECT_EQ(tokenFromTeaConfig("h", f.env()), "T");
  f.set("HOME", "");
  EXPECT_EQ(tokenFromTeaConfig("h", f.env()), "");
}

}  // namespace
}  // namespace vorna
