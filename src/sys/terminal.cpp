#include "sys/terminal.h"

#include <unistd.h>

#include <cerrno>

namespace vorna::sys {
namespace {

constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler needs, set before it is installed.
int gFd = -1;
termios gSaved{};

void restoreAndEnd(int signal) {
  const int saved = errno;
  ::tcsetattr(gFd, TCSANOW, &gSaved);
  errno = saved;
  // The signal is blocked while its handler runs; with the default action back, raising it
  // again ends the process once the handler returns.
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

EchoOff::EchoOff(int fd) {
  termios settings{};
  if (!::isatty(fd) || ::tcgetattr(fd, &settings) != 0) return;
  gFd = fd;
  gSaved = settings;
  struct sigaction action {};
  action.sa_handler = restoreAndEnd;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    return;
  }
  active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::tcsetattr(gFd, TCSANOW, &gSaved);
  for (size_t i = 0; i < 4; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
}

}  // namespace vorna::sys
