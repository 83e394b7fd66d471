#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_server.h"

namespace vorna::standins {

// Entry point of one stand-in run as its own process (`vorna-standins <name> [args...]`).
// Each prints "listening on <url>" on stdout once it accepts connections and runs until
// SIGINT or SIGTERM. Tests may instead use the stand-in's class in-process.
using StandinMain = int (*)(const std::vector<std::string>& args);

// Where a stand-in that speaks HTTP(S) listens.
struct ListenOptions {
  std::optional<net::TlsFiles> tls;  // HTTPS with these files; plain HTTP without
  int port = 0;                      // 0: any free port
};

// A stand-in's command line: flags (no value) and options (one value each, repeatable).
class StandinArgs {
 public:
  // Throws vorna::Error for an unknown option or one without its value.
  StandinArgs(const std::vector<std::string>& args, std::set<std::string, std::less<>> flags,
              std::set<std::string, std::less<>> options);

  bool flag(std::string_view name) const;
  std::vector<std::string> values(std::string_view option) const;  // in order given
  std::string value(std::string_view option) const;                // the last; "" when absent

  // --port N; 0 when absent.
  int port() const;
  // port(), and --cert FILE --key FILE or --plain.
  ListenOptions listen() const;

  // "LEFT=RIGHT" split at the first "="; without one, throws `<option> takes <usage>`.
  static std::pair<std::string, std::string> split(const std::string& value,
                                                   std::string_view option, std::string_view usage);

 private:
  std::set<std::string, std::less<>> flags_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// The process around one stand-in: blocks the termination signals, calls `serve` (which reads
// its arguments, starts the stand-in and returns its URL, keeping it alive through `keep`),
// prints "listening on <url>", and waits for SIGINT or SIGTERM. A vorna::Error from `serve`
// is printed as "<name>: <error>" and gives exit status 2.
int runStandin(std::string_view name,
               const std::function<std::string(std::shared_ptr<void>& keep)>& serve);

// Prints "listening on <url>" and flushes, so a parent process can wait for the line.
void announceListening(const std::string& url);

}  // namespace vorna::standins
