/*
 * Checks how settings are resolved, with a map standing in for the process environment so that
 * variables set on the test machine have no effect.
 */
#include "base/deployment.h"

#include <gtest/gtest.h>

#include <map>

namespace vorna {
namespace {

struct Field {
  const char* variable;
  std::string Deployment::*member;
};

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

Deployment fromEnvironment(const std::map<std::string, std::string>& env) {
  // The pointer refers to a string inside the map, which outlives the call; a missing name gives
  // null, as getenv does.
  return deploymentFrom([&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(DeploymentTest, EachVariableOverridesOnlyItsOwnSetting) {
  const Deployment builtIn = fromEnvironment({});
  for (const Field& f : kFields) {
    SCOPED_TRACE(f.variable);
    // Fails when the build supplies an empty default for a setting.
    EXPECT_FALSE((builtIn.*f.member).empty());
    const Deployment d = fromEnvironment({{f.variable, "http://127.0.0.1:4242"}});
    for (const Field& other : kFields) {
      // Comparing addresses picks out the row under test. The other rows must still show their
      // defaults, which catches a variable wired to the wrong member.
      const std::string want = &other == &f ? "http://127.0.0.1:4242" : builtIn.*other.member;
      EXPECT_EQ(d.*other.member, want) << other.variable;
    }
  }
}

TEST(DeploymentTest, EmptyVariablesKeepTheBuiltInDefaults) {
  std::map<std::string, std::string> env;
  // Set but empty differs from unset here: the lookup returns a pointer to an empty string, not
  // null.
  for (const Field& f : kFields) env[f.variable] = "";
  const Deployment builtIn = fromEnvironment({});
  const Deployment d = fromEnvironment(env);
  for (const Field& f : kFields) EXPECT_EQ(d.*f.member, builtIn.*f.member) << f.variable;
}

}  // namespace
}  // namespace vorna
