/*
 * Hands an event to a reader on the event pipe or, failing that, to a shell hook. route tries the
 * pipe first, with a time limit, and passes only dispatch and matrix_message events on to the
 * hook, which runs one at a time on its own thread. That thread shares HookState with the router:
 * one flag refuses a second start, the other ends the wait at destruction. startMu_ guards the
 * thread object and is taken before the state's own mutex.
 */
#include "agent/dispatch_router.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "agent/event_pipe.h"
#include "agent/wakeup_filters.h"
#include "base/blocking.h"
#include "base/error.h"
#include "base/json.h"
#include "sys/out_of_memory.h"
#include "sys/process.h"

namespace vorna {
namespace {

// One pipe attempt's result, a channel that holds one value; the writer may outlive the
// caller's wait.
struct PipeAttempt {
  std::mutex mu;
  std::condition_variable done;
  // Empty until the write has ended, which tells a timeout from a write that ended with false.
  std::optional<bool> written;
};

int64_t integerMember(const JsonMap& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  // A number beyond the 64-bit range is a value of the wrong type, like a string.
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return 0;
  // This is true for unsigned numbers too, hence the range check before it. 12 is returned as it
  // is, while 12.5 and "12" fall through to 0.
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

// How long a wait for the hook lasts before it looks whether the router is going.
constexpr std::chrono::milliseconds kHookWaitSlice{200};

}  // namespace

struct DispatchRouter::HookState {
  std::mutex mu;
  // Guarded by mu, as the router sets it and the hook's thread clears it.
  bool running = false;
  CancellationToken stop;  // the router is going: stop waiting for the hook
};

DispatchRouter::DispatchRouter(std::string eventPipe, std::string onDispatch, LogLine log,
                               std::chrono::milliseconds pipeTimeout)
    : eventPipe_(std::move(eventPipe)),
      onDispatch_(std::move(onDispatch)),
      log_(std::move(log)),
      pipeTimeout_(pipeTimeout),
      hook_(std::make_shared<HookState>()) {}

DispatchRouter::~DispatchRouter() {
  std::lock_guard starting(startMu_);
  // Must come before the join: the waiting thread looks at this token between slices, so the join
  // need not last as long as the script.
  hook_->stop.cancel();
  if (hookThread_.joinable()) hookThread_.join();
}

bool DispatchRouter::writeToPipe(std::string_view event, EventSource source) {
  if (eventPipe_.empty()) return false;
  auto attempt = std::make_shared<PipeAttempt>();
  try {
    // Detached because the write may outlast the time limit. The thread holds copies of the path
    // and the event and a share of attempt, so it never touches the router.
    std::thread([attempt, path = eventPipe_, body = std::string(event), source] {
      sys::guardThread("the event pipe writer", [&] {
        const bool written = tryWriteEventPipe(path, body, source);
        std::lock_guard lock(attempt->mu);
        attempt->written = written;
        attempt->done.notify_one();
      });
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  // Waiting on the pipe's reader.
  const BlockingRegion waiting;
  std::unique_lock lock(attempt->mu);
  if (!attempt->done.wait_for(lock, pipeTimeout_, [&] { return attempt->written.has_value(); })) {
    // Released before the callbacks, so a late writer can store its result without waiting for
    // them.
    lock.unlock();
    log_("event pipe write timed out — treating as no reader");
    observer_("pipe", "timed_out");
    return false;
  }
  observer_("pipe", *attempt->written ? "written" : "no_reader");
  return *attempt->written;
}

void DispatchRouter::route(std::string_view kind, std::string_view event, EventSource source) {
  if (writeToPipe(event, source)) return;
  if (onDispatch_.empty() || (kind != "dispatch" && kind != "matrix_message")) return;
  // One caller at a time starts a hook and owns the thread object.
  lockWaiting(startMu_);
  std::lock_guard starting(startMu_, std::adopt_lock);
  {
    std::lock_guard lock(hook_->mu);
    if (hook_->running) {
      log_(std::string(kind) + " received but on-dispatch already running — skipping");
      observer_("hook", "busy");
      return;
    }
    // Set before the thread starts; set afterwards, it could overwrite the false of a hook that
    // had already finished and block later ones.
    hook_->running = true;
  }
  // The previous hook's thread has finished (or is just returning): nothing is running.
  if (hookThread_.joinable()) hookThread_.join();
  try {
    // Assigning to a std::thread that is still joinable terminates the program, hence the join
    // above. The lambda captures copies and the shared state, not the router.
    hookThread_ = std::thread([hook = hook_, command = onDispatch_, body = std::string(event),
                               log = log_, observer = observer_] {
      sys::guardThread("the on-dispatch hook's waiter", [&] {
        const bool succeeded = runOnDispatch(command, body, log, &hook->stop);
        observer("hook", succeeded ? "succeeded" : "failed");
        std::lock_guard lock(hook->mu);
        hook->running = false;
      });
    });
    observer_("hook", "started");
  } catch (const std::system_error& e) {
    log_(std::string("on-dispatch script failed: ") + e.what());
    observer_("hook", "failed");
    // No thread exists to clear the flag, so without this every later event would be skipped as
    // busy.
    std::lock_guard lock(hook_->mu);
    hook_->running = false;
  }
}

std::vector<sys::EnvVar> dispatchEnvironment(std::string_view event) {
  JsonMap value = parseJsonLenient(event);
  // A body that is not a JSON object counts as an empty one, so the hook still gets its variables,
  // with DISPATCH_ISSUE as 0.
  if (!value.is_object()) value = JsonMap::object();
  std::string intent = eventText(value, "intent");
  if (intent.empty()) intent = eventText(value, "comment");
  return {
      {"DISPATCH_INTENT", intent},
      {"DISPATCH_SENDER", eventText(value, "user")},
      {"DISPATCH_REPO", eventText(value, "repo")},
      {"DISPATCH_ISSUE", std::to_string(integerMember(value, "issue"))},
      {"DISPATCH_SLOT", eventText(value, "slot_name")},
      {"DISPATCH_MATRIX_ROOM_ID", eventText(value, "matrix_room_id")},
      {"DISPATCH_DISPATCHER_URL", eventText(value, "dispatcher_url")},
  };
}

bool runOnDispatch(const std::string& command, std::string_view event, const LogLine& log,
                   const CancellationToken* stop) {
  sys::Command hook;
  hook.argv = {"/bin/sh", "-c", command};
  hook.env = dispatchEnvironment(event);
  // The script gets the full event on standard input besides the few members in its environment.
  hook.stdinData = std::string(event);
  hook.out = sys::OutputTarget::fd(STDERR_FILENO);
  hook.err = sys::OutputTarget::fd(STDERR_FILENO);
  try {
    sys::ChildProcess child = sys::startProcess(hook);
    std::optional<sys::ProcessResult> result;
    // An empty result means the slice ran out. A script of 500 ms is seen in the third slice,
    // after two looks at stop; a null stop waits until the script ends.
    while (!(result = child.waitFor(kHookWaitSlice))) {
      if (stop != nullptr && stop->cancelled()) {
        child.release();
        return false;
      }
    }
    if (result->status.success()) return true;
    log("on-dispatch script failed: " + result->status.describe());
  } catch (const std::exception& e) {
    log(std::string("on-dispatch script failed: ") + e.what());
  }
  return false;
}

}  // namespace vorna
