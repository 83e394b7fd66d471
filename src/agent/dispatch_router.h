#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "events/wakeup_event.h"
#include "sys/process.h"

namespace vorna {

// Writes one line (given without its newline) to the listener's standard error.
using LogLine = std::function<void(const std::string& line)>;

inline constexpr std::chrono::milliseconds kEventPipeTimeout{500};

// Hands an event to the running session through the event pipe or, when nobody reads the
// pipe and the event asks for work, to the on-dispatch hook; at most one hook runs at a
// time and the caller never waits for it. The router owns the thread that waits for a hook:
// destroying the router ends that thread (a hook still running is left to run on its own).
class DispatchRouter {
 public:
  DispatchRouter(std::string eventPipe, std::string onDispatch, LogLine log,
                 std::chrono::milliseconds pipeTimeout = kEventPipeTimeout);
  ~DispatchRouter();
  DispatchRouter(const DispatchRouter&) = delete;
  DispatchRouter& operator=(const DispatchRouter&) = delete;

  // Returns after at most about the pipe time-out.
  // `source`: who may have written the event (how the pipe shows it).
  void route(std::string_view kind, std::string_view event,
             EventSource source = EventSource::kTrusted);

  bool active() const { return !eventPipe_.empty() || !onDispatch_.empty(); }

  // Told each outcome, before routing starts: ("pipe", "written" | "no_reader" | "timed_out")
  // and ("hook", "started" | "busy" | "succeeded" | "failed"). May be called from a hook's
  // thread.
  using Observer = std::function<void(const char* what, const char* outcome)>;
  void setObserver(Observer observer) { observer_ = std::move(observer); }

 private:
  struct HookState;

  bool writeToPipe(std::string_view event, EventSource source);

  std::string eventPipe_;
  std::string onDispatch_;
  LogLine log_;
  Observer observer_ = [](const char*, const char*) {};
  std::chrono::milliseconds pipeTimeout_;
  std::shared_ptr<HookState> hook_;  // shared with the task of a running hook
  std::mutex startMu_;               // guards hookThread_
  std::thread hookThread_;           // the last hook's; joined before the next one starts
};

// The hook's extra environment, from the event's members (read leniently): DISPATCH_INTENT
// ("intent", else "comment"), DISPATCH_SENDER, DISPATCH_REPO, DISPATCH_ISSUE,
// DISPATCH_SLOT, DISPATCH_MATRIX_ROOM_ID, DISPATCH_DISPATCHER_URL, in this order.
std::vector<sys::EnvVar> dispatchEnvironment(std::string_view event);

// Runs `/bin/sh -c <command>` to completion with the environment above added to the
// listener's, the event on standard input and both outputs on the listener's standard
// error; a failure to start or a failure status is logged as "on-dispatch script failed: ...".
// Once `stop` is cancelled it stops waiting and leaves the script running on its own.
// True when the script ran and succeeded.
bool runOnDispatch(const std::string& command, std::string_view event, const LogLine& log,
                   const CancellationToken* stop = nullptr);

}  // namespace vorna
