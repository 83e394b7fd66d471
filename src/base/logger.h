#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/rfc3339.h"

namespace vorna {

// Writes whole lines to a stream or a file descriptor: each line goes out in one piece under
// one mutex and is flushed, so lines of concurrent writers never interleave. A newline is
// added unless the text ends in one. The target must outlive the writer.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : stream_(&out) {}
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void line(std::string_view text);
  void line(const char* text) { line(std::string_view(text)); }

  // Takes a line that is already built, saving a copy.
  void line(std::string&& text);

 private:
  void writeFd(std::string_view bytes);

  std::mutex mu_;
  std::ostream* stream_ = nullptr;
  int fd_ = -1;
};

// The services' line logger: every line starts with the local date and time,
// "2024/05/01 14:07:05 ", then the text. The clock gives the time together with its local
// offset (localNow by default); tests pass a fixed one.
class LineLogger {
 public:
  using Clock = std::function<Timestamp()>;

  explicit LineLogger(std::ostream& out, Clock clock = localNow)
      : writer_(out), clock_(std::move(clock)) {}
  explicit LineLogger(int fd, Clock clock = localNow) : writer_(fd), clock_(std::move(clock)) {}

  void log(std::string_view text);

 private:
  LineWriter writer_;
  Clock clock_;
};

}  // namespace vorna
