#include "base/deployment.h"

#include <cstdlib>

namespace vorna {
namespace {

struct Setting {
  std::string Deployment::*field;
  const char* variable;
  const char* builtIn;
};

constexpr Setting kSettings[] = {
    {&Deployment::forgeHost, "VORNA_FORGE_HOST", VORNA_DEFAULT_FORGE_HOST},
    {&Deployment::relayURL, "VORNA_RELAY_URL", VORNA_DEFAULT_RELAY_URL},
    {&Deployment::homeserverURL, "VORNA_HOMESERVER_URL", VORNA_DEFAULT_HOMESERVER_URL},
    {&Deployment::homeserverDomain, "VORNA_HOMESERVER_DOMAIN", VORNA_DEFAULT_HOMESERVER_DOMAIN},
    {&Deployment::sourcebotHost, "VORNA_SOURCEBOT_HOST", VORNA_DEFAULT_SOURCEBOT_HOST},
    {&Deployment::typesenseAddress, "VORNA_TYPESENSE_ADDRESS", VORNA_DEFAULT_TYPESENSE_ADDRESS},
    {&Deployment::lokiURL, "VORNA_LOKI_URL", VORNA_DEFAULT_LOKI_URL},
    {&Deployment::lokiTenant, "VORNA_LOKI_TENANT", ""},
    {&Deployment::mailDomain, "VORNA_MAIL_DOMAIN", VORNA_DEFAULT_MAIL_DOMAIN},
    {&Deployment::apiServerURL, "VORNA_API_SERVER_URL", VORNA_DEFAULT_API_SERVER_URL},
};

}  // namespace

Deployment deploymentFrom(const std::function<const char*(const char*)>& getenv) {
  Deployment d;
  for (const Setting& s : kSettings) {
    const char* value = getenv(s.variable);
    d.*s.field = value != nullptr && *value != '\0' ? value : s.builtIn;
  }
  return d;
}

const Deployment& deployment() {
  static const Deployment settings = deploymentFrom(std::getenv);
  return settings;
}

}  // namespace vorna
