#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/deployment.h"
#include "cli/command.h"
#include "cli/completion.h"
#include "cli/deps.h"
#include "families.h"
#include "identity/slot.h"
#include "net/http_factory.h"
#include "sys/fd_input.h"
#include "sys/process_runner.h"

namespace {

int run(int argc, char** argv) {
  using namespace vorna;
  const std::vector<std::string> args =
      cli::versionFlagAsCommand(std::vector<std::string>(argv + 1, argv + argc));
  // The settings file is read, and its problems reported, whatever the command.
  deployment();
  auto root = cli::newRootCommand();
  cli::registerFamiliesFor(*root, args);
  // The one place where the real HTTP clients, processes and clock are made.
  net::SystemHttpFactory http;
  sys::SystemProcessRunner processes;
  SystemClock clock;
  // Standard input through a buffer that reports read errors (std::cin shows them as its end).
  sys::FdInputBuffer stdinBuffer(0);
  std::istream in(&stdinBuffer);
  in.exceptions(std::ios::badbit);
  cli::Deps deps{std::cout, std::cerr, in, systemSlotEnvironment(), http, processes, clock};
  return cli::execute(*root, args, deps);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Outside a command's run (setting up, tearing down): no allocation to write it.
    std::fputs("Error: out of memory\n", stderr);
    return 1;
  }
}
