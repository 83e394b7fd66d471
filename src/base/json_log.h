#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/rfc3339.h"

namespace vorna {

// How the services write their log lines: the text lines (the default), or one JSON object
// per line for a log store that queries fields.
enum class LogFormat { kText, kJson };

// "text" or "json"; anything else throws vorna::Error "invalid --log-format \"x\": expected
// text or json".
LogFormat parseLogFormat(std::string_view text);

// One log line as a JSON object (no newline), keys in ascending order:
//   time       RFC 3339 with the local offset
//   component  "dispatcher" or "matrix sync" when the text starts with "dispatcher: " or
//              "matrix sync: " (then left out of the message), else `component`
//   message    the text
//   slot, repository, issue, outcome   when the text names them (slot=..., repo=...,
//              issue=..., or the outcome of a routing step: "assigned", "queued", ...);
//              `slot`, when given, is the slot of every line (the listener's own).
std::string jsonLogLine(const Timestamp& time, std::string_view component, std::string_view text,
                        std::string_view slot = {});

}  // namespace vorna
