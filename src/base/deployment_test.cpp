/*
 * Checks the order in which settings are resolved and the warnings for a bad settings file. The
 * environment is a map handed to deploymentFrom as a lookup function, so the real variables and
 * home directory play no part. A table of variables and struct members lets the first two tests
 * cover each listed setting alike, and the last one writes real files into a temporary directory.
 */
#include "base/deployment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace vorna {
namespace {

struct Field {
  const char* variable;
  std::string Deployment::*member;
};

// VORNA_LOKI_TENANT has no row: its built-in value is empty, and the first test requires a
// non-empty default for each row.
const Field kFields[] = {
    {"VORNA_FORGE_HOST", &Deployment::forgeHost},
    {"VORNA_RELAY_URL", &Deployment::relayURL},
    {"VORNA_HOMESERVER_URL", &Deployment::homeserverURL},
    {"VORNA_HOMESERVER_DOMAIN", &Deployment::homeserverDomain},
    {"VORNA_SOURCEBOT_HOST", &Deployment::sourcebotHost},
    {"VORNA_TYPESENSE_ADDRESS", &Deployment::typesenseAddress},
    {"VORNA_LOKI_URL", &Deployment::lokiURL},
    {"VORNA_MAIL_DOMAIN", &Deployment::mailDomain},
    {"VORNA_API_SERVER_URL", &Deployment::apiServerURL},
};

Deployment fromEnvironment(const std::map<std::string, std::string>& env,
                           std::vector<std::string>* warnings = nullptr) {
  return deploymentFrom(
      [&env](const char* name) -> const char* {
        // The returned pointer points into the map's own string, which stays valid because the map
        // outlives the call.
        const auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
      },
      warnings);
}

TEST(DeploymentTest, EachVariableOverridesOnlyItsOwnSetting) {
  // With no HOME and no VORNA_SETTINGS, no file is read, so this is the pure built-in layer.
  const Deployment builtIn = fromEnvironment({});
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.variable);
    EXPECT_FALSE((builtIn.*f.member).empty());
    const Deployment d = fromEnvironment({{f.variable, "http://127.0.0.1:4242"}});
    for (const Field& other : kFields) {
      // Comparing addresses picks out the row under test; the other rows must keep their defaults,
      // which catches a variable wired to the wrong member.
      const std::string want = &other == &f ? "http://127.0.0.1:4242" : builtIn.*other.member;
      EXPECT_EQ(d.*other.member, want) << other.variable;
    }
  }
}

TEST(DeploymentTest, EmptyVariablesKeepTheBuiltInDefaults) {
  std::map<std::string, std::string> env;
  for (const Field& f : kFields) env[f.variable] = "";
  const Deployment builtIn = fromEnvironment({});
  const Deployment d = fromEnvironment(env);
  for (const Field& f : kFields) EXPECT_EQ(d.*f.member, builtIn.*f.member) << f.variable;
}

// Flags win over variables (each command reads these as its flags' defaults), variables over
// the settings file, the file over the built-in defaults.
TEST(DeploymentTest, TheSettingsFileComesAfterTheVariables) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.path() / "home/.config/vorna");
  const std::string home = (dir.path() / "home").string();
  const auto write = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  write(home + "/.config/vorna/settings.yaml",
        "relay_url: https://relay.file\nloki_url: ''\nforge_host: forge.file\n");
  const Deployment builtIn = fromEnvironment({});

  std::vector<std::string> warnings;
  // forge_host is set in both places and the variable must win, while relay_url is set only in the
  // file.
  Deployment d = fromEnvironment({{"HOME", home}, {"VORNA_FORGE_HOST", "forge.env"}}, &warnings);
  EXPECT_EQ(d.relayURL, "https://relay.file");
  EXPECT_EQ(d.forgeHost, "forge.env");
  EXPECT_EQ(d.lokiURL, builtIn.lokiURL);  // empty in the file, like an empty variable
  EXPECT_EQ(d.mailDomain, builtIn.mailDomain);
  EXPECT_TRUE(warnings.empty());

  // VORNA_SETTINGS names another file instead; what is wrong in it is said and left out.
  struct Case {
    std::string text;
    std::string warning;  // empty: none
    std::string relay;
  };
  const Case cases[] = {
      {"relay_url: https://relay.other\nrelay_ulr: x\n", "unknown setting relay_ulr (ignored)",
       "https://relay.other"},
      {"relay_url: [a, b]\n", "relay_url is not a text (ignored)", builtIn.relayURL},
      {"relay_url: [a\n", "not YAML (ignored)", builtIn.relayURL},
      {"- relay_url\n", "not a mapping of settings (ignored)", builtIn.relayURL},
      {"", "", builtIn.relayURL},
  };
  const std::string other = dir.file("other.yaml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(other, c.text);
    d = fromEnvironment({{"HOME", home}, {"VORNA_SETTINGS", other}}, &warnings);
    EXPECT_EQ(d.relayURL, c.relay);
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // Looks for a part of the message, since the YAML parser's own words follow "not YAML
      // (ignored)".
      EXPECT_NE(warnings[0].find("settings file " + other + ": " + c.warning), std::string::npos)
          << warnings[0];
    }
  }
  // A missing file is reported only because it was named; the first tests have no file either and
  // expect no complaint.
  d = fromEnvironment({{"HOME", home}, {"VORNA_SETTINGS", dir.file("missing.yaml")}}, &warnings);
  EXPECT_EQ(d.relayURL, builtIn.relayURL);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "settings file " + dir.file("missing.yaml") + ": cannot be read (ignored)");
}

}  // namespace
}  // namespace vorna
