#pragma once

#include <functional>
#include <memory>

namespace vorna::sys {

// Blocks SIGINT and SIGTERM in the calling thread. Call it before any thread starts, so every
// thread inherits the mask and the signals wait for waitForTerminationSignal().
void blockTerminationSignals();

// Waits for SIGINT or SIGTERM (blocked beforehand with blockTerminationSignals) and returns
// the signal number.
int waitForTerminationSignal();

// Ignores SIGPIPE process-wide, so that writing to a peer that went away fails with EPIPE
// instead of ending a long-running service. Children still get the default handling.
void ignoreBrokenPipe();

// Receives SIGINT and SIGTERM (blocked beforehand with blockTerminationSignals) on a thread
// of its own for the rest of the process. Until a handler is set, a signal ends the process
// as an unhandled one would, so that a service stuck in its start-up can still be stopped;
// once a handler is set, the first signal runs it.
class TerminationWatcher {
 public:
  TerminationWatcher();

  void onSignal(std::function<void()> handler);

  // Blocks until the handler has run to its end.
  void waitUntilHandled();

  // Takes the handler back: a later signal ends the process again. When a signal already
  // started the handler, waits until it has run to its end.
  void withdraw();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorna::sys
