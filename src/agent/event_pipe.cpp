/*
 * Delivers an event to whoever reads a named pipe and tells the caller whether the line went in
 * whole.
 */
#include "agent/event_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include "events/wakeup_event.h"

namespace vorna {

bool tryWriteEventPipe(const std::string& path, std::string_view event, EventSource source) {
  if (path.empty()) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  // Left non-blocking, the write would fail or stop short on a full pipe instead of waiting.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    ::close(fd);
    return false;
  }
  const std::string line = formatStreamJSONMessage(event, source);
  const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  return written == static_cast<ssize_t>(line.size());
}

}  // namespace vorna
