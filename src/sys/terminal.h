#pragma once

#include <signal.h>
#include <termios.h>

// Reading a secret from a terminal without showing it.
namespace vorna::sys {

// While it lives, the terminal on `fd` (when `fd` is one) does not echo what is typed. The
// settings come back when it goes, and also when SIGINT, SIGTERM, SIGHUP or SIGQUIT (Ctrl-C,
// Ctrl-\) ends the process meanwhile: the handler restores them and the signal then ends the
// process as it would have. One at a time per process.
class EchoOff {
 public:
  explicit EchoOff(int fd);
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether `fd` is a terminal whose echo was turned off.
  bool active() const { return active_; }

 private:
  bool active_ = false;
  struct sigaction previous_[4] = {};
};

}  // namespace vorna::sys
