/*
 * Waits for one CI run by asking the forge for it repeatedly, and turns the final status into
 * output and a normal return or an error. The registered command hands its flag values to
 * runCiStatus, which parses the run number, connects, fixes a deadline and then loops: fetch,
 * check for an end state, check the deadline, sleep.
 */
#include "forge/ci_status.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <ostream>

#include "base/duration.h"
#include "base/error.h"
#include "base/package_values.h"
#include "base/quote.h"
#include "base/terminal_text.h"
#include "forge/ci_logs.h"

namespace vorna {
namespace forge {
namespace {

using std::chrono::system_clock;

constexpr const char* kStatusLong =
    "Poll a Forgejo Actions run until it reaches a terminal state, then print the status and\n"
    "exit 0 (success) or 1 (failure/cancelled/skipped).\n"
    "\n"
    "The run-index is the user-visible run number shown by 'vorna ci logs'.\n"
    "\n"
    "Examples:\n"
    "  vorna ci status 1234\n"
    "  vorna ci status 1234 --interval 30s --timeout 30m";

// now + wait, held at the ends of the clock's range instead of overflowing.
system_clock::time_point deadlineAfter(system_clock::time_point now,
                                       std::chrono::nanoseconds wait) {
  // since + wait could overflow, so the limit is moved to the other side: max - wait fits for a
  // positive wait, and min - wait for a negative one.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  if (wait.count() > 0 && since > std::chrono::nanoseconds::max() - wait) {
    return system_clock::time_point::max();
  }
  if (wait.count() < 0 && since < std::chrono::nanoseconds::min() - wait) {
    return system_clock::time_point::min();
  }
  return now + std::chrono::duration_cast<system_clock::duration>(wait);
}

}  // namespace

int64_t parseRunIndex(std::string_view argument) {
  size_t end = 0;
  if (end < argument.size() && (argument[end] == '+' || argument[end] == '-')) ++end;
  const size_t digitsStart = end;
  while (end < argument.size() && std::isdigit(static_cast<unsigned char>(argument[end]))) ++end;
  const auto invalid = [&](std::string_view reason) {
    return Error(fmt::format("invalid run index {}: {}", quote(argument), reason));
  };
  // Catches "", "-" and "abc", and has to come before argument[0] is read below, which an empty
  // argument does not have.
  if (end == digitsStart) throw invalid("expected integer");
  // from_chars reads a "-" but no "+".
  const size_t from = argument[0] == '+' ? 1 : 0;
  const std::string_view number = argument.substr(from, end - from);
  int64_t value = 0;
  // "+12abc" arrives here as "12". Only digits and a minus can be left, so a failure means that
  // the number does not fit, as with 9223372036854775808.
  const auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || stop != number.data() + number.size()) {
    throw invalid("value out of range");
  }
  return value;
}

void runCiStatus(const CiStatusOptions& opts, cli::Deps& deps) {
  // Parsed first, so that a bad argument fails before connectCi is called.
  const int64_t run = parseRunIndex(opts.runIndex);
  const CiLogsClient client = connectCi(deps, opts.host, opts.repo);
  const system_clock::time_point deadline = deadlineAfter(deps.clock.now(), opts.timeout);
  const auto& terminal = packageValues().terminalCiStatuses;
  // Rounded up so that a positive interval below a millisecond, say 1ns, still pauses for 1ms; a
  // negative one counts as zero.
  const auto pause = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(opts.interval, std::chrono::nanoseconds::zero()));
  for (;;) {
    WorkflowRun current;
    try {
      current = client.runByIndex(run);
    } catch (const Error& e) {
      throw wrap(fmt::format("fetching run {}", run), e);
    }
    if (terminal.contains(current.status)) {
      deps.out << terminalSafe(current.status) << "\n";
      if (current.status == "success") return;
      throw Error(fmt::format("run {}: {}", run, current.status));
    }
    // Checked after the status, so even a zero timeout gets one poll and a late success still
    // counts. The sleep is not cut short: with a 15s interval and a 20s timeout, polls fall at
    // about 0s, 15s and 30s, and the last one times out.
    if (deps.clock.now() > deadline) {
      throw Error(fmt::format("timed out after {} waiting for run {} (last status: {})",
                              formatDuration(opts.timeout), run, current.status));
    }
    deps.clock.sleepFor(pause);
  }
}

}  // namespace forge

void registerCiStatusCommands(cli::Command& root) {
  auto status = std::make_unique<cli::Command>(
      "status <run-index>", "Wait for a CI run to finish and exit with its result");
  status->longHelp = forge::kStatusLong;
  // The handler reads args[0] unchecked and relies on this rule.
  status->args = cli::ArgRule::exact(1);
  status->silenceUsage = true;
  cli::FlagSet& flags = status->flags();
  forge::addCiHostAndRepoFlags(flags);
  const forge::CiStatusOptions defaults;
  flags.addDuration("interval", defaults.interval, "polling interval");
  flags.addDuration("timeout", defaults.timeout, "maximum time to wait");
  status->run = [](cli::Context& ctx) {
    forge::runCiStatus({.host = ctx.getString("host"),
                        .repo = ctx.getString("repo"),
                        .runIndex = ctx.args[0],
                        .interval = ctx.getDuration("interval"),
                        .timeout = ctx.getDuration("timeout")},
                       ctx.deps);
  };
  cli::addUnder(root, "ci", std::move(status));
}

}  // namespace vorna
