// The stand-ins for outside services as one executable: `vorna-standins <name> [args...]`.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "standins/standin.h"

namespace vorna::standins {
// One declaration and one table row per stand-in.
int forgeMain(const std::vector<std::string>& args);
int homeserverMain(const std::vector<std::string>& args);
int kubectlMain(const std::vector<std::string>& args);
int pondraMain(const std::vector<std::string>& args);
int relayMain(const std::vector<std::string>& args);
int slotMain(const std::vector<std::string>& args);
}  // namespace vorna::standins

int main(int argc, char** argv) {
  using vorna::standins::StandinMain;
  // Names are compared from the top, and the usage text prints them in this same order.
  const std::vector<std::pair<const char*, StandinMain>> standins = {
      {"forge", vorna::standins::forgeMain},     {"homeserver", vorna::standins::homeserverMain},
      {"kubectl", vorna::standins::kubectlMain}, {"pondra", vorna::standins::pondraMain},
      {"relay", vorna::standins::relayMain},     {"slot", vorna::standins::slotMain},
  };
  if (argc >= 2) {
    for (const auto& [name, run] : standins) {
      if (std::strcmp(argv[1], name) == 0)
        return run(std::vector<std::string>(argv + 2, argv + argc));
    }
  }
  // Reached both when no name is given and when the name matches no row.
  std::fprintf(stderr, "usage: vorna-standins <name> [args...]; names:");
  for (const auto& [name, run] : standins) std::fprintf(stderr, " %s", name);
  std::fprintf(stderr, "\n");
  return 2;
}
