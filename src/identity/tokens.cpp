#include "identity/tokens.h"

#include <cerrno>

#include "base/error.h"
#include "base/text.h"
#include "identity/credentials.h"
#include "identity/tea_config.h"
#include "sys/files.h"

namespace vorna {
namespace {

// The current slot's entry, or nullopt when not in a slot or the file cannot be read: the
// slot step of a resolver fails silently.
std::optional<SlotCredentials> currentSlotEntry(const SlotEnvironment& env) {
  try {
    SlotInfo slot = currentSlotInfo(env);
    if (slot.name.empty()) return std::nullopt;
    // Reached only with a slot name in hand, so outside a slot the credentials are not loaded.
    CredentialsMap all = loadAllCredentials(env);
    auto it = all.find(slot.name);
    if (it == all.end()) return std::nullopt;
    return it->second;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::string resolveForgejoToken(std::string_view host, const SlotEnvironment& env) {
  if (std::string token = envValue(env, "FORGEJO_TOKEN"); !token.empty()) return token;
  // An entry whose forgejoToken is empty counts as a miss, so a slot holding only a Matrix token
  // still reaches the tea login.
  if (auto entry = currentSlotEntry(env); entry && !entry->forgejoToken.empty()) {
    return entry->forgejoToken;
  }
  if (std::string token = tokenFromTeaConfig(host, env); !token.empty()) return token;
  throw Error(
      "no Forgejo token found; set FORGEJO_TOKEN, run 'vorna forgejo provision --save', or "
      "configure tea");
}

std::string resolveToken(std::string_view host, const SlotEnvironment& env) {
  if (std::string token = envValue(env, "FORGEJO_TOKEN"); !token.empty()) return token;
  if (std::string token = tokenFromTeaConfig(host, env); !token.empty()) return token;
  throw Error("no token found; set FORGEJO_TOKEN or configure tea");
}

std::string resolveMatrixToken(const SlotEnvironment& env) {
  if (std::string token = envValue(env, "MATRIX_TOKEN"); !token.empty()) return token;
  if (auto entry = currentSlotEntry(env); entry && !entry->matrixToken.empty()) {
    return entry->matrixToken;
  }
  // Tried after the slot's entry, so unlike MATRIX_TOKEN it cannot override a slot's own token.
  if (std::string token = envValue(env, "MATRIX_BOT_TOKEN"); !token.empty()) return token;
  throw Error(
      "no Matrix token found; set MATRIX_TOKEN, run 'vorna matrix provision --save', or set "
      "MATRIX_BOT_TOKEN");
}

std::string readTokenFile(const std::string& path) {
  std::string content;
  try {
    content = sys::readFile(path);
  } catch (const Error& e) {
    throw wrap("reading token file " + path, e);
  }
  std::string token(trimSpace(content));
  if (token.empty()) throw Error("token file " + path + " is empty");
  return token;
}

}  // namespace vorna
