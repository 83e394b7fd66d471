/*
 * Stands in for the network, child processes, the clock and the slot environment so that run
 * functions can be tested without the real ones. FakeHttp and FakeProcessRunner work alike: on()
 * stores a stub, a call is recorded first, the stub with the longest matching prefix is copied out
 * under the lock, and it then runs unlocked. A call without a stub throws the error a refused
 * connection or an absent program would give. FakeHttpFactory's clients send through one FakeHttp,
 * so its log covers them. TestDeps joins the fakes into one cli::Deps.
 */
#include "support/fakes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/error.h"
#include "standins/contract_log.h"

namespace vorna::testing {

// --- FakeHttp ---

void FakeHttp::on(const std::string& method, const std::string& urlPrefix, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[{urlPrefix, method}] = std::move(handler);
}

void FakeHttp::reply(const std::string& method, const std::string& urlPrefix, int status,
                     std::string body) {
  on(method, urlPrefix, [status, body = std::move(body)](const net::HttpRequest&) {
    return net::HttpResponse{status, {}, body};
  });
}

namespace {
Error refused(const net::HttpRequest& request) {
  return Error(net::methodTitle(request.method) + " \"" + request.url +
               "\": Couldn't connect to server");
}
}  // namespace

// Registers for any method, so a stub that names a method under the same prefix still answers.
void FakeHttp::refuse(const std::string& urlPrefix) {
  on("", urlPrefix,
     [](const net::HttpRequest& request) -> net::HttpResponse { throw refused(request); });
}

void FakeHttp::off(const std::string& urlPrefix) {
  std::lock_guard lock(mu_);
  std::erase_if(handlers_,
                [&](const auto& entry) { return entry.first.prefix.rfind(urlPrefix, 0) == 0; });
}

net::HttpResponse FakeHttp::send(const net::HttpRequest& request) {
  return send(request, std::nullopt, net::Redirects::kFollow);
}

net::HttpResponse FakeHttp::send(const net::HttpRequest& request, net::Timeout timeout,
                                 net::Redirects redirects) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before matching, so requests that end in an exception are in the log too.
    sent_.push_back({request, timeout, redirects});
    // The map is ordered by prefix, so walking it backwards meets longer prefixes of the same
    // start first; a stub for the method wins over one for any method.
    size_t bestLength = 0;
    bool bestHasMethod = false;
    for (const auto& [key, candidate] : handlers_) {
      if (request.url.rfind(key.prefix, 0) != 0) continue;
      if (!key.method.empty() && key.method != request.method) continue;
      const bool hasMethod = !key.method.empty();
      // The !handler test lets a stub with an empty prefix be chosen, since its length of 0 does
      // not exceed the initial best.
      if (!handler || key.prefix.size() > bestLength ||
          (key.prefix.size() == bestLength && hasMethod && !bestHasMethod)) {
        handler = candidate;
        bestLength = key.prefix.size();
        bestHasMethod = hasMethod;
      }
    }
  }
  // Status 0 and the empty response fields are what gets logged if no stub matches or the handler
  // throws.
  standins::LoggedExchange exchange{"fake",
                                    request.method,
                                    request.url,
                                    request.body,
                                    net::headerValue(request.headers, "Content-Type"),
                                    0,
                                    "",
                                    ""};
  if (!handler) {
    if (unmatched_ == Unmatched::kFail) {
      ADD_FAILURE() << "no stub for " << request.method << " " << request.url;
    }
    standins::logExchange(exchange);
    throw refused(request);
  }
  try {
    net::HttpResponse response = handler(request);
    exchange.status = response.status;
    exchange.responseBody = response.body;
    exchange.responseType = response.header("Content-Type");
    standins::logExchange(exchange);
    return response;
  } catch (...) {
    standins::logExchange(exchange);
    throw;
  }
}

std::vector<net::HttpRequest> FakeHttp::requests() const {
  std::lock_guard lock(mu_);
  std::vector<net::HttpRequest> out;
  for (const auto& s : sent_) out.push_back(s.request);
  return out;
}

std::vector<SentRequest> FakeHttp::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

std::vector<std::string> FakeHttp::bodiesTo(const std::string& url) const {
  std::vector<std::string> out;
  // requests() takes the lock itself, so it must not be held here.
  for (const auto& r : requests()) {
    if (r.url == url && r.body) out.push_back(*r.body);
  }
  return out;
}

void FakeHttp::clearRequests() {
  std::lock_guard lock(mu_);
  sent_.clear();
}

std::string headerLines(const net::HttpRequest& request) {
  std::string out;
  for (const auto& header : request.headers) out += header.name + ": " + header.value + "\n";
  return out;
}

std::string describe(const SentRequest& sent) {
  const std::string timeout =
      sent.timeout ? "time-out " + std::to_string(sent.timeout->count()) + " ms" : "no time-out";
  return sent.request.method + " " + sent.request.url + " (" + timeout + ")\n" +
         headerLines(sent.request) + "\n" + sent.request.body.value_or("(no body)");
}

namespace {
// Fixes one client's time-out and redirect mode, so that they are recorded with each request it
// sends. The FakeHttp is held by reference and must outlive it.
class FakeClient : public net::HttpDoer {
 public:
  FakeClient(FakeHttp& http, net::Timeout timeout, net::Redirects redirects)
      : http_(http), timeout_(timeout), redirects_(redirects) {}
  net::HttpResponse send(const net::HttpRequest& request) override {
    return http_.send(request, timeout_, redirects_);
  }

 private:
  FakeHttp& http_;
  net::Timeout timeout_;
  net::Redirects redirects_;
};
}  // namespace

std::unique_ptr<net::HttpDoer> FakeHttpFactory::client(net::Timeout timeout,
                                                       net::Redirects redirects) {
  return std::make_unique<FakeClient>(http_, timeout, redirects);
}

// --- FakeProcessRunner ---

void FakeProcessRunner::on(std::vector<std::string> argvPrefix, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(argvPrefix)] = std::move(handler);
}

void FakeProcessRunner::on(std::vector<std::string> argvPrefix, sys::ProcessResult result) {
  on(std::move(argvPrefix), [result](const sys::Command&) { return result; });
}

// The error comes when the command is run, not here. A longer stub still wins: with on({"git",
// "status"}, ...) and missing("git"), git status is answered and git log throws.
void FakeProcessRunner::missing(const std::string& program) {
  on({program}, [program](const sys::Command&) -> sys::ProcessResult {
    throw Error("exec: \"" + program + "\": executable file not found in $PATH");
  });
}

namespace {

// Reads to end of file, which on a pipe comes once its write ends are closed. An interrupted read
// is retried; another error returns what has arrived.
std::string readAllFd(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return text;
    }
  }
}

void writeAllFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader went away
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

sys::ProcessResult FakeProcessRunner::run(const sys::Command& given) {
  // Input from a descriptor (a pipe from another command) is read whole first and recorded
  // as if it had been given as bytes.
  sys::Command command = given;
  // Done before locking, because a read from a pipe can block. Bytes given directly win over the
  // descriptor, which is then left unread.
  if (command.stdinFd >= 0 && !command.stdinData) {
    command.stdinData = readAllFd(command.stdinFd);
    command.stdinFd = -1;
  }
  Handler handler;
  size_t best = 0;
  {
    std::lock_guard lock(mu_);
    commands_.push_back(command);
    for (const auto& [prefix, candidate] : handlers_) {
      // std::equal below reads as many arguments as the prefix has, so a shorter command must be
      // skipped first.
      if (prefix.size() > command.argv.size()) continue;
      if (!std::equal(prefix.begin(), prefix.end(), command.argv.begin())) continue;
      if (!handler || prefix.size() > best) {
        handler = candidate;
        best = prefix.size();
      }
    }
  }
  if (!handler) {
    std::string line;
    for (const auto& a : command.argv) line += (line.empty() ? "" : " ") + a;
    ADD_FAILURE() << "no stub for command: " << line;
    throw Error("exec: \"" + (command.argv.empty() ? "" : command.argv[0]) +
                "\": executable file not found in $PATH");
  }
  sys::ProcessResult result = handler(command);
  std::lock_guard lock(mu_);
  using Kind = sys::OutputTarget::Kind;
  // Merging comes first so that the error text follows wherever output goes: out "a" and err "b"
  // with inherited output add "ab" to passedOut_ and leave both result fields empty.
  if (command.err.kind() == Kind::kStdout) {
    result.out += result.err;  // a fake cannot interleave; what a stub calls err comes last
    result.err.clear();
  }
  if (command.out.kind() != Kind::kCapture) {
    if (command.out.kind() == Kind::kInherit) passedOut_ += result.out;
    if (command.out.kind() == Kind::kFd) writeAllFd(command.out.descriptor(), result.out);
    result.out.clear();
  }
  if (command.err.kind() != Kind::kCapture) {
    if (command.err.kind() == Kind::kInherit) passedErr_ += result.err;
    result.err.clear();
  }
  return result;
}

std::vector<sys::Command> FakeProcessRunner::commands() const {
  std::lock_guard lock(mu_);
  return commands_;
}

std::vector<std::vector<std::string>> FakeProcessRunner::argvs() const {
  std::vector<std::vector<std::string>> out;
  for (const auto& c : commands()) out.push_back(c.argv);
  return out;
}

std::string FakeProcessRunner::passedThroughOut() const {
  std::lock_guard lock(mu_);
  return passedOut_;
}

std::string FakeProcessRunner::passedThroughErr() const {
  std::lock_guard lock(mu_);
  return passedErr_;
}

sys::ProcessResult processOutput(std::string out, std::string err) {
  sys::ProcessResult result;
  result.out = std::move(out);
  result.err = std::move(err);
  return result;
}

// Mind the order: err precedes out here, the reverse of processOutput.
sys::ProcessResult processFailure(int code, std::string err, std::string out) {
  sys::ProcessResult result = processOutput(std::move(out), std::move(err));
  result.status.code = code;
  return result;
}

// --- FakeClock ---

std::chrono::system_clock::time_point FakeClock::now() {
  std::lock_guard lock(mu_);
  return now_;
}

// Returns true if cancelled and false after a full sleep. A token cancelled beforehand returns at
// once, with no sleep recorded, no time passed and onSleep not run.
bool FakeClock::sleepFor(std::chrono::milliseconds duration, const CancellationToken* cancel) {
  if (cancel && cancel->cancelled()) return true;
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  // Runs unlocked so the hook can call now(), advance() or sleeps(); the token is checked again
  // afterwards because the hook may cancel it.
  if (onSleep) onSleep();
  return cancel && cancel->cancelled();
}

void FakeClock::advance(std::chrono::milliseconds duration) {
  std::lock_guard lock(mu_);
  now_ += duration;
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

// --- environment and the bundle ---

SlotEnvironment FakeSlotEnvironment::environment() const {
  // The functions capture this, so they see later changes to the fields, and the object must
  // outlive them at the same address.
  return {
      [this](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [this] { return hostname; },
      [this] { return workingDirectory; },
  };
}

TestDeps::TestDeps() : TestDeps("") {}

// env_ is built from slot, which works because slot is declared before it in the class.
TestDeps::TestDeps(std::string stdinText) : in(std::move(stdinText)), env_(slot.environment()) {}

cli::Deps& TestDeps::deps() {
  if (!deps_) deps_.emplace(cli::Deps{out, err, in, env_, factory_, processes, clock});
  return *deps_;
}

}  // namespace vorna::testing
