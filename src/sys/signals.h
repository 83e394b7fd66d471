#pragma once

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

}  // namespace vorna::sys
