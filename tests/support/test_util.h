#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorna::testing {

// The text in single quotes for /bin/sh, with quotes inside it escaped.
std::string shellQuote(const std::string& text);

// The message of the vorna::Error that `call` throws, or "(no error)" when it returns.
std::string errorOf(const std::function<void()>& call);

// A loopback port nobody listens on right now (the kernel's pick for an ephemeral bind).
int freePort();

// Empty when the name "localhost" resolves here; otherwise what a test that needs it should say.
std::string localhostUnresolved();

// A socket listening on a loopback ephemeral port, whose number goes to `port`; throws
// std::runtime_error naming `who` when it cannot listen.
int listenOnLoopback(int& port, const char* who);

// Sets an environment variable of the test process for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vorna::testing
