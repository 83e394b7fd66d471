#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/deps.h"

// `vorna secret generate|grant`: Kubernetes Secrets created directly (without SOPS) in the
// namespaces set aside for that, those beginning "experimental-". The manifest reaches
// kubectl only on its standard input; no secret value is ever printed or written to disk.
namespace vorna::cluster {

struct NamespacedName {
  std::string ns{};
  std::string name{};
};

// "<namespace>/<name>", split at the first slash; both sides non-empty. Throws
// "expected namespace/name, got %q".
NamespacedName parseNamespacedName(std::string_view text);

// The namespace must be "experimental-" and at least one more character.
void checkExperimentalNamespace(std::string_view ns);

// Every key must be a valid Secret key (one or more letters, digits, "-", "_" and "."; at
// most 253 characters), so that it stands in the manifest as it is.
void checkSecretKeys(const std::vector<std::string>& keys);

// Key -> value; a key given twice is held once (the later value wins).
using SecretValues = std::map<std::string, std::string>;

// Gives `count` random bytes; throws vorna::Error when the source fails.
using RandomBytes = std::function<std::string(size_t count)>;

// 32 bytes from the random source per key, as unpadded base64url (43 characters). Throws
// "generating random value for %q: %w".
SecretValues generateSecretValues(const std::vector<std::string>& keys,
                                  const RandomBytes& randomBytes);
SecretValues generateSecretValues(const std::vector<std::string>& keys);

// The Secret's YAML: the values as JSON strings (valid YAML double-quoted scalars) under
// stringData, so the cluster does the base64 encoding.
std::string buildSecretManifest(std::string_view ns, std::string_view name,
                                const SecretValues& values);

// The Jsonnet lines that map each key (in the given order) into a container's environment.
std::string jsonnetEnvSnippet(std::string_view name, const std::vector<std::string>& keys);

// API_KEY for api-key, DB_PASSWORD for db.password.
std::string envVarName(std::string_view key);

struct SecretOptions {
  std::string target{};             // "<namespace>/<name>"
  std::vector<std::string> keys{};  // in flag order, repeats kept
};

// Random values applied through `kubectl apply -f -`; prints the Jsonnet snippet.
void runSecretGenerate(const SecretOptions& options, cli::Deps& deps);
// Values read from standard input, one line per key, each after a prompt on standard error.
void runSecretGrant(const SecretOptions& options, cli::Deps& deps);

}  // namespace vorna::cluster

namespace vorna {
// The `secret` group with `generate` and `grant`.
void registerSecretCommands(cli::Command& root);
}  // namespace vorna
