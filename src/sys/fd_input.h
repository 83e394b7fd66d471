#pragma once

#include <array>
#include <streambuf>

// Standard input as a stream that reports read errors: reading a descriptor that fails (a
// directory, a broken device) throws vorna::Error "read /dev/stdin: <reason>" instead of
// looking like the end of the input, which is all std::cin would show.
namespace vorna::sys {

class FdInputBuffer : public std::streambuf {
 public:
  explicit FdInputBuffer(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::array<char, 8192> buffer_;  // filled by read() before use
};

}  // namespace vorna::sys
