#include "base/logger.h"

#include <errno.h>
#include <unistd.h>

namespace vorna {

void LineWriter::line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    const std::lock_guard<std::mutex> lock(mu_);
    if (stream_ != nullptr) {
      stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
      stream_->flush();
    } else {
      writeFd(text);
    }
    return;
  }
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  line(std::move(whole));
}

void LineWriter::line(std::string&& text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  line(std::string_view(text));
}

void LineWriter::writeFd(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is dropped; there is nowhere to report it
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void LineLogger::log(std::string_view text) {
  std::string line = formatTimestamp(clock_(), "%Y/%m/%d %H:%M:%S ");
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  writer_.line(std::move(line));
}

}  // namespace vorna
