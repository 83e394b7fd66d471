#pragma once

#include <string>
#include <string_view>

#include "events/wakeup_event.h"

namespace vorna {

// Writes the event into the session's named pipe as one stream-json user message, in a
// single write. Opening does not block and does not create the pipe: with no reader (or no
// pipe) it returns false at once. The write itself blocks while the pipe is full. True when
// the whole line was written.
bool tryWriteEventPipe(const std::string& path, std::string_view event,
                       EventSource source = EventSource::kTrusted);

}  // namespace vorna
