// The tea client's configuration (YAML another program writes).
#include "identity/tea_config.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  try {
    if (std::optional<vorna::TeaConfig> config = vorna::parseTeaConfig(yaml)) {
      for (const vorna::TeaLogin& login : config->logins) (void)vorna::teaLoginHost(login.url);
    }
  } catch (const vorna::Error&) {
    // Nesting too deep: refused.
  }
  (void)vorna::teaLoginHost(yaml);
  return 0;
}
