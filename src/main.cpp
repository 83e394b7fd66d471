#include <iostream>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/families.h"
#include "cli/package_values.h"

int main(int argc, char** argv) {
  vorna::cli::packageValues();
  auto root = vorna::cli::newRootCommand();
  vorna::cli::registerFamilies(*root);
  return vorna::cli::execute(*root, std::vector<std::string>(argv + 1, argv + argc), std::cout,
                             std::cerr, std::cin);
}
