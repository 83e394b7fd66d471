#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "cli/command.h"
#include "cli/deps.h"

namespace vorna {

// Registration step of `logs`.
void registerLogsCommands(cli::Command& root);

}  // namespace vorna

namespace vorna::cluster {

// Time between two polls of `logs --follow`.
inline constexpr std::chrono::seconds kLogsFollowPeriod{2};

struct LogsOptions {
  std::string namespaceName{};
  std::string pod{};  // an exact name, or a regular expression when it holds one of .*+?[](){}|^$
  std::string container{};
  std::string since = "15m";
  int limit = 100;
  std::string grep{};
  bool follow = false;
  std::string lokiUrl{};
  std::string tenant{};  // X-Scope-OrgID; not sent when empty
};

// The LogQL query of the options: {namespace="..", pod=".." or pod=~"..", container=".."}
// with the terms that are given, then ` |~ "<grep>"` when there is a grep. Throws when no
// selector flag is given.
std::string buildLogQuery(const LogsOptions& options);

// The --since value as a duration; throws
// `invalid duration "<text>" (use e.g. 15m, 1h, 2h30m): <reason>`.
std::chrono::nanoseconds parseSinceDuration(std::string_view text);

// How the follow loop learns of SIGINT and SIGTERM: called once when the loop starts, it
// returns the token those signals cancel. Until then a signal has its default effect.
using WatchStopSignals = std::function<const CancellationToken&()>;

// Queries the log store for the window of --since up to now and prints the lines ("No logs
// found." when there are none and it does not follow). With follow, then polls every
// kLogsFollowPeriod for the window since the last poll until the token is cancelled; a
// failed poll is reported on the error stream and the polling goes on.
void runLogs(const LogsOptions& options, cli::Deps& deps, const WatchStopSignals& watchStopSignals);

}  // namespace vorna::cluster
