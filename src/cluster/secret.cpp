/*
 * Creates Kubernetes Secrets in namespaces that begin with "experimental-", with values that are
 * either random or read from input. Both commands take the same path: check the target and the
 * keys, collect a value for each key, build a YAML manifest and hand it to kubectl. The messages
 * come last, since a failing step throws and ends the command. They name keys but do not show
 * values.
 */
#include "cluster/secret.h"

#include <istream>
#include <optional>
#include <ostream>

#include "base/base64.h"
#include "base/error.h"
#include "base/json.h"
#include "base/quote.h"
#include "cluster/kubectl.h"
#include "sys/fd_input.h"
#include "sys/process_runner.h"
#include "sys/secure_random.h"
#include "sys/terminal.h"

namespace vorna::cluster {
namespace {

constexpr std::string_view kExperimentalPrefix = "experimental-";
// 32 bytes are 256 bits, which makes 43 characters of unpadded base64. The help text in
// kGenerateLong states the size too and has to change with it.
constexpr size_t kSecretValueBytes = 32;
// The error text in checkSecretKeys repeats this number.
constexpr size_t kMaxKeyLength = 253;

// Explicit ranges, since std::isalnum depends on the locale and is undefined for negative char
// values, such as bytes of UTF-8 text may have.
bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isKeyChar(char c) { return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

// The separator depends on `out` being non-empty, which works because checkSecretKeys has already
// refused empty keys.
std::string joinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// The checks that come before anything is generated, read or applied.
NamespacedName checkedTarget(const SecretOptions& options) {
  NamespacedName target = parseNamespacedName(options.target);
  checkExperimentalNamespace(target.ns);
  checkSecretKeys(options.keys);
  return target;
}

void applySecretManifest(const std::string& manifest, cli::Deps& deps) {
  // kubectl writes to the program's own streams: what was written so far goes first.
  deps.out.flush();
  deps.err.flush();
  try {
    // "-f -" makes kubectl read the manifest from standard input, so the values do not appear in
    // its argument list.
    sys::runChecked(deps.processes,
                    kubectlCommand({{"apply", "-f", "-"}, manifest, KubectlOutput::kPassThrough}));
  } catch (const Error& e) {
    throw wrap("kubectl apply", e);
  }
}

}  // namespace

// Splits at the first slash and requires text on both sides: "a/b" gives a and b, while "a", "/b"
// and "a/" throw. A further slash stays in the name, so "a/b/c" gives the name "b/c", which
// Kubernetes does not accept.
NamespacedName parseNamespacedName(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size()) {
    throw Error("expected namespace/name, got " + quote(text));
  }
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

void checkExperimentalNamespace(std::string_view ns) {
  // The bare prefix is refused too: "experimental-" fails, "experimental-a" passes.
  if (!ns.starts_with(kExperimentalPrefix) || ns.size() == kExperimentalPrefix.size()) {
    throw Error("namespace " + quote(ns) +
                " does not begin with \"experimental-\"; this command is restricted to "
                "experimental namespaces (see CLAUDE.md)");
  }
}

// Works on bytes, so a letter outside ASCII makes a key invalid. The first bad key throws; an
// empty list passes, and it is the required --key flag of the commands that asks for at least one.
void checkSecretKeys(const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    bool valid = !key.empty() && key.size() <= kMaxKeyLength;
    for (char c : key) valid = valid && isKeyChar(c);
    if (!valid) {
      throw Error("invalid key " + quote(key) +
                  ": must be 1 to 253 letters, digits, \"-\", \"_\" or \".\"");
    }
  }
}

// Takes the source of random bytes as a parameter, so a caller can supply fixed ones; the overload
// below passes the system's generator. A key given twice is drawn twice and the later value stays.
SecretValues generateSecretValues(const std::vector<std::string>& keys,
                                  const RandomBytes& randomBytes) {
  SecretValues values;
  for (const std::string& key : keys) {
    std::string bytes;
    try {
      bytes = randomBytes(kSecretValueBytes);
    } catch (const Error& e) {
      throw wrap("generating random value for " + quote(key), e);
    }
    // The URL alphabet uses "-" and "_" in place of "+" and "/", and without padding there is no
    // "=", so a value needs no escaping in a URL.
    values[key] = base64Encode(bytes, Base64Alphabet::kUrl, Base64Padding::kUnpadded);
  }
  return values;
}

SecretValues generateSecretValues(const std::vector<std::string>& keys) {
  return generateSecretValues(keys, sys::secureRandomBytes);
}

std::string buildSecretManifest(std::string_view ns, std::string_view name,
                                const SecretValues& values) {
  // Every name, namespace and key is a double-quoted scalar, as every value is: a plain
  // scalar is typed by the parser ("on" and "y" read as true, "0x1F" as 31, "null" as no key
  // at all), and a name with ": " or a line feed would change the manifest's structure.
  std::string out = "apiVersion: v1\nkind: Secret\nmetadata:\n  name: ";
  appendJsonString(out, name);
  out += "\n  namespace: ";
  appendJsonString(out, ns);
  // `stringData` takes plain text and the API server encodes it, whereas `data` would need each
  // value in base64 here.
  out += "\ntype: Opaque\nstringData:\n";
  for (const auto& [key, value] : values) {
    out += "  ";
    appendJsonString(out, key);
    out += ": ";
    appendJsonString(out, value);
    out += '\n';
  }
  return out;
}

// Turns a key into the usual form of a variable name: "api-key" becomes API_KEY and "db.url2"
// becomes DB_URL2. Digits, underscores and capitals pass unchanged.
std::string envVarName(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '.') {
      out += '_';
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      out += c;
    }
  }
  return out;
}

// For the Secret "db" and the key "api-key" the entry has the name "API_KEY" and a secretKeyRef
// with name "db" and key "api-key": the variable is renamed, the reference keeps the key as
// stored.
std::string jsonnetEnvSnippet(std::string_view name, const std::vector<std::string>& keys) {
  std::string out = "// In your container spec:\nenv+: [\n";
  for (const std::string& key : keys) {
    out += "  { name: " + quote(envVarName(key)) +
           ", valueFrom: { secretKeyRef: { name: " + quote(name) + ", key: " + quote(key) +
           " } } },\n";
  }
  out += "],";
  return out;
}

// The values exist only in memory and in the manifest, so they cannot be shown again later; a
// second run replaces them with new ones. The snippet is printed only once kubectl has succeeded.
void runSecretGenerate(const SecretOptions& options, cli::Deps& deps) {
  const NamespacedName target = checkedTarget(options);
  const SecretValues values = generateSecretValues(options.keys);
  applySecretManifest(buildSecretManifest(target.ns, target.name, values), deps);
  deps.out << "\nSecret " << target.ns << "/" << target.name << " applied. Jsonnet snippet:\n\n"
           << jsonnetEnvSnippet(target.name, options.keys) << "\n";
}

// Asks for the values in the order of the keys, one line each, and applies them together after the
// last one, so a read error changes nothing in the cluster. Line ends are removed, including the
// "\r" of CRLF input, but spaces are kept as part of the value.
void runSecretGrant(const SecretOptions& options, cli::Deps& deps) {
  const NamespacedName target = checkedTarget(options);
  SecretValues values;
  // Typed on a terminal, the values are not shown; piped in, they are read as they come.
  const auto* input = dynamic_cast<const sys::FdInputBuffer*>(deps.in.rdbuf());
  std::optional<sys::EchoOff> echoOff;
  if (input != nullptr) echoOff.emplace(input->fd());
  const bool typed = echoOff && echoOff->active();
  for (const std::string& key : options.keys) {
    // The prompt has no line end, so it is flushed explicitly to be visible before the read
    // blocks. It goes to the error stream, which keeps standard output for the result.
    deps.err << "Value for " << quote(key) << ": " << std::flush;
    std::string line;
    // At end of input the text read so far is the value; every later key reads nothing.
    try {
      std::getline(deps.in, line);
    } catch (const Error& e) {
      throw wrap("reading value for " + quote(key), e);
    }
    // Only badbit counts as a failure: getline at end of input sets eofbit and failbit, and that
    // is a valid empty value.
    if (deps.in.bad()) throw wrap("reading value for " + quote(key), Error("read error"));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    values[key] = std::move(line);
    if (typed) deps.err << "\n";  // the line end typed was not shown either
  }
  // Ends the echo suppression before kubectl starts, since kubectl shares the program's streams.
  // If a read throws, the destructor of the optional does this instead.
  echoOff.reset();
  applySecretManifest(buildSecretManifest(target.ns, target.name, values), deps);
  deps.out << "Secret " << target.ns << "/" << target.name
           << " applied with key(s): " << joinKeys(options.keys) << "\n";
}

}  // namespace vorna::cluster

namespace vorna::cluster {
namespace {

constexpr const char* kGenerateLong =
    "Generate a Kubernetes Secret with cryptographically random values (32 bytes, base64url)\n"
    "for each --key and apply it with kubectl.\n"
    "\n"
    "The namespace must begin with \"experimental-\": the convention for secrets that do not\n"
    "flow through SOPS and git. Uses kubectl apply, so running it again is an idempotent\n"
    "create-or-update (with fresh values). The values are never printed; a Jsonnet snippet\n"
    "that maps the keys into a container's environment is printed instead.\n"
    "\n"
    "Example:\n"
    "  vorna secret generate experimental-myapp/db-creds --key password --key api-key";

constexpr const char* kGrantLong =
    "Create or update a Kubernetes Secret with operator-provided values.\n"
    "\n"
    "The namespace must begin with \"experimental-\". The value of each --key is read\n"
    "interactively from standard input (one line each, prompts on standard error), so values\n"
    "never appear in shell history.\n"
    "\n"
    "Example:\n"
    "  vorna secret grant experimental-myapp/oauth --key client-id --key client-secret";

// Builds both subcommands, which differ only in their texts and in the function they run. The rule
// of exactly one argument is what makes args[0] valid in the callback.
std::unique_ptr<cli::Command> secretCommand(const char* use, const char* shortHelp,
                                            const char* longHelp, const char* keyHelp,
                                            void (*run)(const SecretOptions&, cli::Deps&)) {
  auto command = std::make_unique<cli::Command>(use, shortHelp);
  command->longHelp = longHelp;
  command->args = cli::ArgRule::exact(1);
  command->flags().addStringArray("key", {}, keyHelp);
  command->requiredFlags = {"key"};
  // Captures `run` by value: it is a parameter of this function, and the callback is called after
  // the function has returned.
  command->run = [run](cli::Context& ctx) {
    run({.target = ctx.args[0], .keys = ctx.getStringArray("key")}, ctx.deps);
  };
  return command;
}

}  // namespace
}  // namespace vorna::cluster

namespace vorna {

void registerSecretCommands(cli::Command& root) {
  using namespace cluster;
  auto secret = std::make_unique<cli::Command>(
      "secret", "Manage secrets in experimental namespaces (no SOPS required)");
  secret->add(secretCommand("generate <namespace>/<name>",
                            "Generate a k8s Secret with random values in an experimental namespace",
                            kGenerateLong, "key name to generate (repeatable, required)",
                            runSecretGenerate));
  secret->add(
      secretCommand("grant <namespace>/<name>",
                    "Set secret key values from interactive input in an experimental namespace",
                    kGrantLong, "key name to set (repeatable, required)", runSecretGrant));
  // Ownership passes to the root command, so the subcommands are added before this and `secret` is
  // empty afterwards.
  root.add(std::move(secret));
}

}  // namespace vorna
