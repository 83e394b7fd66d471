#pragma once

#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json_log.h"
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

  // Writes one line (a missing final newline is added). Returns false when it could not be
  // written whole; lastError() then gives the errno of the failure (0: the stream failed). A line a
  // failed write left half done is cut back (a file opened for appending) or else ended before the
  // next line, so that every line starts on its own.
  bool line(std::string_view text);
  bool line(const char* text) { return line(std::string_view(text)); }

  // Takes a line that is already built, saving a copy.
  bool line(std::string&& text);

  int lastError() const;

 private:
  bool writeFd(std::string_view bytes);
  bool writeAll(std::string_view bytes, size_t& written);

  mutable std::mutex mu_;
  std::ostream* stream_ = nullptr;
  int fd_ = -1;
  bool unended_ = false;  // the last line written is missing its end
  int error_ = 0;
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

  // JSON: each line is one object (see jsonLogLine), `component` unless the text names its
  // own. Set before any line is written.
  void setFormat(LogFormat format, std::string component) {
    format_ = format;
    component_ = std::move(component);
  }

 private:
  LineWriter writer_;
  Clock clock_;
  LogFormat format_ = LogFormat::kText;
  std::string component_;
};

}  // namespace vorna
