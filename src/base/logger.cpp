/*
 * Sends log lines to a stream or a descriptor. LineLogger stamps a text with the clock's time, or
 * wraps it as JSON, and hands the finished string to LineWriter, where both line() overloads end
 * in the branch that takes the mutex. On the descriptor path writeFd first deals with what an
 * earlier failed write left behind, so unended_ carries state from one call to the next.
 */
#include "base/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vorna {

bool LineWriter::line(std::string_view text) {
  if (!text.empty() && text.back() == '\n') {
    const std::lock_guard<std::mutex> lock(mu_);
    if (stream_ == nullptr) return writeFd(text);
    stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
    stream_->flush();
    if (stream_->good()) return true;
    stream_->clear();
    error_ = 0;
    return false;
  }
  std::string whole;
  whole.reserve(text.size() + 1);
  whole.append(text);
  return line(std::move(whole));
}

bool LineWriter::line(std::string&& text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return line(std::string_view(text));
}

int LineWriter::lastError() const {
  const std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

bool LineWriter::writeAll(std::string_view bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    written += static_cast<size_t>(n);
  }
  return true;
}

bool LineWriter::writeFd(std::string_view bytes) {
  size_t written = 0;
  if (unended_) {
    // While this newline can't be written the new line isn't tried, and unended_ stays set for the
    // next call.
    if (!writeAll("\n", written)) return false;
    unended_ = false;
  }
  // Where the line starts, when it can be cut back: the end of a file opened for appending.
  const int flags = ::fcntl(fd_, F_GETFL);
  const off_t start = flags >= 0 && (flags & O_APPEND) != 0 ? ::lseek(fd_, 0, SEEK_END) : -1;
  if (writeAll(bytes, written)) return true;
  // If 10 of 30 bytes went out, a file opened for appending is cut back to start; a pipe has start
  // -1, so the next call ends the fragment first.
  if (written > 0 && (start < 0 || ::ftruncate(fd_, start) != 0)) unended_ = true;
  return false;
}

void LineLogger::log(std::string_view text) {
  if (format_ == LogFormat::kJson) {
    writer_.line(jsonLogLine(clock_(), component_, text));
    return;
  }
  std::string line = formatTimestamp(clock_(), "%Y/%m/%d %H:%M:%S ");
  line.reserve(line.size() + text.size() + 1);
  line.append(text);
  writer_.line(std::move(line));
}

}  // namespace vorna
