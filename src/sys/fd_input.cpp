/*
 * Hands a descriptor's bytes to a stream one buffer at a time, retrying reads that a signal
 * interrupts.
 */
#include "sys/fd_input.h"

#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "sys/files.h"

namespace vorna::sys {

FdInputBuffer::int_type FdInputBuffer::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.data(), buffer_.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Error("read /dev/stdin: " + errnoText(errno));
  if (n == 0) return traits_type::eof();
  // The returned byte stays unconsumed, so gptr remains on it.
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace vorna::sys
