#pragma once

#include <iosfwd>

#include "base/clock.h"
#include "identity/slot.h"
#include "net/http_factory.h"
#include "sys/process_runner.h"

namespace vorna::cli {

// What a command's run function may use of the world, built once in main (or by a test from
// the fakes of tests/support): the three streams, the slot environment (variables, host name,
// working directory), HTTP clients by time-out, outside programs, and the clock.
struct Deps {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  const SlotEnvironment& env;
  net::HttpFactory& http;
  sys::ProcessRunner& processes;
  Clock& clock;
};

}  // namespace vorna::cli
