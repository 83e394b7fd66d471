// Writes the manual page and the completion scripts into a folder, from the same command
// tree the program builds: `vorna-docs <folder>` writes vorna.1, vorna.bash, _vorna and
// vorna.fish. Run by the build (the targets `man` and `install`).
#include <fstream>
#include <iostream>
#include <string>

#include "base/package_values.h"
#include "base/version.h"
#include "cli/completion.h"
#include "families.h"

int main(int argc, char** argv) {
  using namespace vorna;
  if (argc != 2) {
    std::cerr << "usage: vorna-docs <folder>\n";
    return 2;
  }
  packageValues();
  auto root = cli::newRootCommand();
  cli::registerFamilies(*root);
  const std::string folder = argv[1];
  const std::pair<const char*, std::string> files[] = {
      {"vorna.1", cli::manualPage(*root, buildDescription())},
      {"vorna.bash", cli::bashCompletion(*root)},
      {"_vorna", cli::zshCompletion(*root)},
      {"vorna.fish", cli::fishCompletion(*root)},
  };
  for (const auto& [name, content] : files) {
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
      std::cerr << "vorna-docs: cannot write " << folder << "/" << name << "\n";
      return 1;
    }
  }
  return 0;
}
