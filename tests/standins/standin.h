#pragma once

#include <string>
#include <vector>

namespace vorna::standins {

// Entry point of one stand-in run as its own process (`vorna-standins <name> [args...]`).
// Each prints "listening on <url>" on stdout once it accepts connections and runs until
// SIGINT or SIGTERM. Tests may instead use the stand-in's class in-process.
using StandinMain = int (*)(const std::vector<std::string>& args);

}  // namespace vorna::standins

namespace vorna::standins {

// Prints "listening on <url>" and flushes, so a parent process can wait for the line.
void announceListening(const std::string& url);

}  // namespace vorna::standins
