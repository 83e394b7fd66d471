/*
 * Resolves the addresses and names of outside services from three layers. One table ties each
 * struct field to its environment variable and built-in value, and the settings file's keys are
 * derived from the variable names. The file is read first into a map, with problems collected as
 * text; then each field takes the first non-empty value from environment, file and default. The
 * process-wide settings are resolved this way once and print the problems to stderr.
 */
#include "base/deployment.h"

#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

namespace vorna {
namespace {

struct Setting {
  std::string Deployment::*field;
  const char* variable;
  const char* builtIn;
};

// Lookup, file keys and the check for unknown settings all loop over this table, so a new struct
// field takes effect only with a row here. Variable names must start with the six characters
// "VORNA_", which fileKey cuts off.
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

// "VORNA_RELAY_URL" -> "relay_url".
std::string fileKey(const Setting& s) {
  std::string key(s.variable + 6);
  for (char& c : key) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return key;
}

// The settings file's values by key; problems go to `warnings`.
std::map<std::string, std::string> readSettingsFile(
    const std::function<const char*(const char*)>& getenv, std::vector<std::string>& warnings) {
  std::map<std::string, std::string> values;
  const char* explicitPath = getenv("VORNA_SETTINGS");
  std::string path;
  // An empty VORNA_SETTINGS counts as unset. A non-empty one replaces the file under HOME
  // entirely, even when it cannot be read.
  if (explicitPath != nullptr && *explicitPath != '\0') {
    path = explicitPath;
  } else if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    path = std::string(home) + "/.config/vorna/settings.yaml";
  } else {
    return values;
  }
  auto unreadable = [&] {
    // Only a file named on purpose must exist.
    if (explicitPath != nullptr && *explicitPath != '\0') {
      warnings.push_back("settings file " + path + ": cannot be read (ignored)");
    }
    return values;
  };
  // Most commands run without a settings file: no stream is made for a file that is not there.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unreadable();
  std::ifstream in(path);
  // The file may exist and still not open, for example for lack of permission.
  if (!in) return unreadable();
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node root;
  try {
    root = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    warnings.push_back("settings file " + path + ": not YAML (ignored): " + e.what());
    return values;
  }
  // An empty file parses to null and simply sets nothing, without a warning.
  if (root.IsNull()) return values;
  if (!root.IsMap()) {
    warnings.push_back("settings file " + path + ": not a mapping of settings (ignored)");
    return values;
  }
  for (const auto& entry : root) {
    // A key that is itself a list or mapping has no text; "?" matches no setting, so it is
    // reported as unknown.
    const std::string key = entry.first.IsScalar() ? entry.first.Scalar() : std::string("?");
    bool known = false;
    for (const Setting& s : kSettings) known = known || fileKey(s) == key;
    if (!known) {
      warnings.push_back("settings file " + path + ": unknown setting " + key + " (ignored)");
    } else if (!entry.second.IsScalar()) {
      warnings.push_back("settings file " + path + ": " + key + " is not a text (ignored)");
    } else {
      values[key] = entry.second.Scalar();
    }
  }
  return values;
}

}  // namespace

std::vector<std::string> settingsFileKeys() {
  std::vector<std::string> keys;
  for (const Setting& s : kSettings) keys.push_back(fileKey(s));
  return keys;
}

Deployment deploymentFrom(const std::function<const char*(const char*)>& getenv,
                          std::vector<std::string>* warnings) {
  std::vector<std::string> problems;
  const std::map<std::string, std::string> file = readSettingsFile(getenv, problems);
  // Replaces what the vector held, so a caller that reuses it sees only this call's problems.
  if (warnings != nullptr) *warnings = problems;
  Deployment d;
  for (const Setting& s : kSettings) {
    const char* value = getenv(s.variable);
    auto inFile = file.find(fileKey(s));
    if (value != nullptr && *value != '\0') {
      d.*s.field = value;
    } else if (inFile != file.end() && !inFile->second.empty()) {
      // An empty text in the file falls through to the default, just as an empty variable falls
      // through to the file.
      d.*s.field = inFile->second;
    } else {
      d.*s.field = s.builtIn;
    }
  }
  return d;
}

const Deployment& deployment() {
  // A function-local static is initialised once even when threads race here, so warnings print
  // once and later changes to the environment or file go unnoticed.
  static const Deployment settings = [] {
    std::vector<std::string> warnings;
    Deployment d = deploymentFrom(std::getenv, &warnings);
    for (const std::string& w : warnings) std::cerr << "warning: " << w << "\n";
    return d;
  }();
  return settings;
}

}  // namespace vorna
