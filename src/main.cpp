#include <iostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/command.h"
#include "cli/completion.h"
#include "cli/deps.h"
#include "cli/families.h"
#include "cli/package_values.h"
#include "identity/slot.h"
#include "net/http_factory.h"
#include "sys/fd_input.h"
#include "sys/process_runner.h"

int main(int argc, char** argv) {
  using namespace vorna;
  cli::packageValues();
  auto root = cli::newRootCommand();
  cli::registerFamilies(*root);
  // The one place where the real HTTP clients, processes and clock are made.
  net::SystemHttpFactory http;
  sys::SystemProcessRunner processes;
  SystemClock clock;
  // Standard input through a buffer that reports read errors (std::cin shows them as its end).
  sys::FdInputBuffer stdinBuffer(0);
  std::istream in(&stdinBuffer);
  in.exceptions(std::ios::badbit);
  cli::Deps deps{std::cout, std::cerr, in, systemSlotEnvironment(), http, processes, clock};
  return cli::execute(
      *root, cli::versionFlagAsCommand(std::vector<std::string>(argv + 1, argv + argc)), deps);
}
