/*
 * Termination signals stay blocked and are taken synchronously with sigwait, so a handler runs as
 * ordinary code on a thread and may lock or allocate. The watcher's detached thread takes one
 * signal, picks the handler under the mutex, runs it and then announces the end to the waiting
 * methods. Thread and watcher share the State through a shared_ptr, so the thread can outlive the
 * watcher. Block the signals before constructing it, because its thread inherits the mask.
 */
#include "sys/signals.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sys/out_of_memory.h"

namespace vorna::sys {

namespace {
sigset_t terminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void blockTerminationSignals() {
  sigset_t set = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int waitForTerminationSignal() {
  sigset_t set = terminationSignals();
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

struct TerminationWatcher::State {
  std::mutex mu;
  std::condition_variable handledCv;
  std::function<void()> handler;
  bool started = false;
  bool handled = false;
};

TerminationWatcher::TerminationWatcher() : state_(std::make_shared<State>()) {
  std::thread([state = state_] {
    guardThread("the signal watcher", [&] {
      const int sig = waitForTerminationSignal();
      std::function<void()> handler;
      {
        // Reading the handler and setting `started` under one lock settles the race with
        // withdraw(): either the handler is cleared first and the signal ends the process, or
        // withdraw() sees `started` and waits.
        std::lock_guard lock(state->mu);
        if (!state->handler) {
          // The default action, as if the signal had never been blocked: the process ends.
          ::signal(sig, SIG_DFL);
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, sig);
          pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
          ::raise(sig);
        }
        handler = state->handler;
        state->started = true;
      }
      // Runs on a copy and without the lock, so a long handler does not hold up onSignal().
      handler();
      {
        std::lock_guard lock(state->mu);
        state->handled = true;
      }
      state->handledCv.notify_all();
    });
  }).detach();
}

void TerminationWatcher::onSignal(std::function<void()> handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

void TerminationWatcher::waitUntilHandled() {
  std::unique_lock lock(state_->mu);
  state_->handledCv.wait(lock, [this] { return state_->handled; });
}

void TerminationWatcher::withdraw() {
  std::unique_lock lock(state_->mu);
  if (state_->started) {
    state_->handledCv.wait(lock, [this] { return state_->handled; });
  } else {
    state_->handler = nullptr;
  }
}

void ignoreBrokenPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vorna::sys
