#include "standins/standin.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include "base/error.h"
#include "sys/signals.h"

namespace vorna::standins {

StandinArgs::StandinArgs(const std::vector<std::string>& args,
                         std::set<std::string, std::less<>> flags,
                         std::set<std::string, std::less<>> options) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (flags.count(name) != 0) {
      flags_.insert(name);
    } else if (options.count(name) != 0) {
      if (i + 1 >= args.size()) throw Error("option " + name + " needs a value");
      // The next argument is taken as the value whatever it looks like: "--name --port" sets
      // --name to "--port".
      values_[name].push_back(args[++i]);
    } else {
      throw Error("unknown option " + name);
    }
  }
}

bool StandinArgs::flag(std::string_view name) const { return flags_.count(name) != 0; }

std::vector<std::string> StandinArgs::values(std::string_view option) const {
  auto it = values_.find(option);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

std::string StandinArgs::value(std::string_view option) const {
  auto it = values_.find(option);
  return it == values_.end() ? std::string() : it->second.back();
}

int StandinArgs::port() const {
  const std::string port = value("--port");
  if (port.empty()) return 0;
  int number = -1;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number in range: "80x" stops at the x, and "70000" parses but exceeds
  // 65535.
  if (ec != std::errc() || end != port.data() + port.size() || number < 0 || number > 65535) {
    throw Error("invalid port " + port);
  }
  return number;
}

ListenOptions StandinArgs::listen() const {
  ListenOptions options;
  options.port = port();
  if (flag("--plain")) return options;
  net::TlsFiles tls{value("--cert"), value("--key")};
  if (tls.certificate.empty() || tls.privateKey.empty()) {
    throw Error("give --cert and --key, or --plain");
  }
  options.tls = std::move(tls);
  return options;
}

std::pair<std::string, std::string> StandinArgs::split(const std::string& value,
                                                       std::string_view option,
                                                       std::string_view usage) {
  const size_t eq = value.find('=');
  if (eq == std::string::npos) {
    throw Error(std::string(option) + " takes " + std::string(usage));
  }
  return {value.substr(0, eq), value.substr(eq + 1)};
}

int runStandin(std::string_view name,
               const std::function<std::string(std::shared_ptr<void>& keep)>& serve) {
  // Comes before serve() because threads inherit the signal mask of the thread that starts them;
  // set later, it would not cover the server's threads.
  sys::blockTerminationSignals();
  std::shared_ptr<void> keep;
  std::string url;
  try {
    url = serve(keep);
  } catch (const Error& e) {
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(name.size()), name.data(), e.what());
    return 2;
  }
  announceListening(url);
  sys::waitForTerminationSignal();
  return 0;
}

void announceListening(const std::string& url) {
  std::printf("listening on %s\n", url.c_str());
  // Output to a pipe is fully buffered, so without the flush the line would sit in the buffer
  // while the process waits.
  std::fflush(stdout);
}

}  // namespace vorna::standins
