/*
 * Finds the API token of a search service. Both public functions pass their own variable, file and
 * error text to resolve(), which tries the environment first, then the file, and throws when
 * neither gives a token.
 */
#include "cluster/search_token.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "base/text.h"

namespace vorna::cluster {
namespace {

// `missing` is the complete error text, thrown as it stands.
struct TokenSource {
  const char* variable;
  const char* file;  // below the home directory
  const char* missing;
};

// A file that cannot be read counts as holding no token.
std::optional<std::string> readTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  // An empty file leaves an empty string, which resolve() treats like a file that is not there.
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(trimSpace(content.str()));
}

std::string resolve(const SlotEnvironment& env, const TokenSource& source) {
  std::string fromEnv = env.getenv(source.variable).value_or("");
  // Returned untrimmed, unlike the file's content, where an editor usually leaves a line feed at
  // the end.
  if (!fromEnv.empty()) return fromEnv;
  const std::string home = env.getenv("HOME").value_or("");
  // With no HOME the path would start at the root directory, so the file is skipped.
  if (!home.empty()) {
    const std::optional<std::string> fromFile = readTokenFile(home + "/" + source.file);
    if (fromFile && !fromFile->empty()) return *fromFile;
  }
  throw Error(source.missing);
}

}  // namespace

std::string resolveSourcebotToken(const SlotEnvironment& env) {
  return resolve(env, {"SOURCEBOT_TOKEN", ".config/vorna/sourcebot-token",
                       "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to "
                       "~/.config/vorna/sourcebot-token"});
}

std::string resolveTypesenseToken(const SlotEnvironment& env) {
  return resolve(env, {"TYPESENSE_API_KEY", ".config/vorna/typesense-token",
                       "no Typesense token found; set TYPESENSE_API_KEY or write token to "
                       "~/.config/vorna/typesense-token"});
}

}  // namespace vorna::cluster
