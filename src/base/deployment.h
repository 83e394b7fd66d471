#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorna {

// Where the deployment's outside services live. Each setting has a built-in default chosen
// at build time; a settings file overrides it, and an environment variable VORNA_<SETTING>
// (for example VORNA_HOMESERVER_URL), when set and not empty, overrides both; flags still win
// over all three. The settings file is the path in VORNA_SETTINGS, else
// ~/.config/vorna/settings.yaml when it exists: a YAML mapping of the settings' lower-case
// names without the prefix (forge_host, relay_url, ...) to texts.
struct Deployment {
  std::string forgeHost;         // VORNA_FORGE_HOST: host name of the Forgejo server
  std::string relayURL;          // VORNA_RELAY_URL: base URL of the webhook relay
  std::string homeserverURL;     // VORNA_HOMESERVER_URL: base URL of the Matrix homeserver
  std::string homeserverDomain;  // VORNA_HOMESERVER_DOMAIN: Matrix server name in user IDs
  std::string sourcebotHost;     // VORNA_SOURCEBOT_HOST: host name of the code-search service
  std::string typesenseAddress;  // VORNA_TYPESENSE_ADDRESS: host:port of the search service
  std::string lokiURL;           // VORNA_LOKI_URL: base URL of the log store
  std::string lokiTenant;        // VORNA_LOKI_TENANT: the log store's tenant; none by default
  std::string mailDomain;        // VORNA_MAIL_DOMAIN: bot e-mail and web-app host domain
  std::string apiServerURL;      // VORNA_API_SERVER_URL: the Kubernetes API server
};

// The settings of this process: read from the environment once, on first use.
const Deployment& deployment();

// The settings for the given environment lookup (which returns null for an unset variable),
// with the settings file it names (VORNA_SETTINGS, else under HOME). A file that cannot be
// used, or an entry in it that is not a setting, is described in `warnings` (one line each,
// without newline) and left out; the rest still applies.
Deployment deploymentFrom(const std::function<const char*(const char*)>& getenv,
                          std::vector<std::string>* warnings = nullptr);

// The keys of the settings file, in the order of the struct.
std::vector<std::string> settingsFileKeys();

}  // namespace vorna
