#pragma once

// Recording fakes of the seams a command runs on: HTTP, outside programs, the clock and the
// slot environment, bundled as a cli::Deps for run functions. A request or command that no
// stub matched fails the test.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cli/deps.h"
#include "identity/slot.h"
#include "net/http_client.h"
#include "net/http_factory.h"
#include "sys/process_runner.h"

namespace vorna::testing {

// One request as the fake received it, with the client it came through.
struct SentRequest {
  net::HttpRequest request;
  net::Timeout timeout;
  net::Redirects redirects = net::Redirects::kFollow;
};

// Answers by method (empty: any) and URL prefix, the longest prefix first; records every
// request. Thread-safe; handlers run without the lock so they may block.
class FakeHttp : public net::HttpDoer {
 public:
  using Handler = std::function<net::HttpResponse(const net::HttpRequest&)>;
  // What happens to a request that no stub matches.
  enum class Unmatched {
    kFail,    // the test fails, and the request fails as a refused connection
    kRefuse,  // a refused connection only (for peers that come and go)
  };

  explicit FakeHttp(Unmatched unmatched = Unmatched::kFail) : unmatched_(unmatched) {}

  void on(const std::string& method, const std::string& urlPrefix, Handler handler);
  void on(const std::string& urlPrefix, Handler handler) { on("", urlPrefix, std::move(handler)); }
  // A fixed answer.
  void reply(const std::string& method, const std::string& urlPrefix, int status, std::string body);
  // A transport failure: "<Method> "<url>": Couldn't connect to server".
  void refuse(const std::string& urlPrefix);
  // Removes every stub under the prefix.
  void off(const std::string& urlPrefix);

  net::HttpResponse send(const net::HttpRequest& request) override;
  net::HttpResponse send(const net::HttpRequest& request, net::Timeout timeout,
                         net::Redirects redirects);

  std::vector<net::HttpRequest> requests() const;
  std::vector<SentRequest> sent() const;
  // Bodies sent to exactly this URL, in order.
  std::vector<std::string> bodiesTo(const std::string& url) const;
  void clearRequests();

 private:
  struct Key {
    std::string prefix, method;
    bool operator<(const Key& o) const {
      return prefix != o.prefix ? prefix < o.prefix : method < o.method;
    }
  };
  Unmatched unmatched_;
  mutable std::mutex mu_;
  std::map<Key, Handler> handlers_;
  std::vector<SentRequest> sent_;
};

// The request's headers as "Name: value" lines in the order they would be sent, for checks of
// the exact header set.
std::string headerLines(const net::HttpRequest& request);

// One request as a test compares it whole: "<method> <url> (<time-out>)", the header lines, an
// empty line and the body ("(no body)" when absent); the time-out reads "no time-out" or
// "time-out <n> ms".
std::string describe(const SentRequest& sent);

// Hands out clients that send through one FakeHttp, recording each client's time-out.
class FakeHttpFactory : public net::HttpFactory {
 public:
  explicit FakeHttpFactory(FakeHttp& http) : http_(http) {}
  std::unique_ptr<net::HttpDoer> client(net::Timeout timeout, net::Redirects redirects) override;

 private:
  FakeHttp& http_;
};

// Answers commands by the longest matching start of their argument list; records every
// command. Output a command passes through (OutputTarget::inherit) is collected in
// passedThrough() instead of reaching the test's own streams.
class FakeProcessRunner : public sys::ProcessRunner {
 public:
  using Handler = std::function<sys::ProcessResult(const sys::Command&)>;

  void on(std::vector<std::string> argvPrefix, Handler handler);
  void on(std::vector<std::string> argvPrefix, sys::ProcessResult result);
  // A program that cannot be started: `exec: "<name>": executable file not found in $PATH`.
  void missing(const std::string& program);

  sys::ProcessResult run(const sys::Command& command) override;

  std::vector<sys::Command> commands() const;
  std::vector<std::vector<std::string>> argvs() const;
  std::string passedThroughOut() const;
  std::string passedThroughErr() const;

 private:
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, Handler> handlers_;
  std::vector<sys::Command> commands_;
  std::string passedOut_, passedErr_;
};

// A successful result with this standard output; or a failed one with this exit code.
sys::ProcessResult processOutput(std::string out, std::string err = "");
sys::ProcessResult processFailure(int code, std::string err = "", std::string out = "");

// Time that moves only when a test (or a sleep) moves it. Each sleep is recorded, advances
// the time and then runs the onSleep hook (the place for a test to change the world between
// two polls).
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)))
      : now_(start) {}

  std::chrono::system_clock::time_point now() override;
  bool sleepFor(std::chrono::milliseconds duration, const CancellationToken* cancel) override;
  void advance(std::chrono::milliseconds duration);

  std::function<void()> onSleep;
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A slot environment of fixed variables, host name and working directory.
struct FakeSlotEnvironment {
  std::map<std::string, std::string> vars;
  std::string hostname = "workstation";
  std::string workingDirectory = "/home/dev";

  SlotEnvironment environment() const;
};

// Everything a run function needs, made of fakes; the streams are string streams.
class TestDeps {
 public:
  TestDeps();
  explicit TestDeps(std::string stdinText);

  FakeHttp http;
  FakeProcessRunner processes;
  FakeClock clock;
  FakeSlotEnvironment slot;
  std::ostringstream out, err;
  std::istringstream in;

  // A dependency set over the members; reflects later changes of `slot`.
  cli::Deps& deps();

 private:
  FakeHttpFactory factory_{http};
  SlotEnvironment env_;
  std::optional<cli::Deps> deps_;
};

}  // namespace vorna::testing
