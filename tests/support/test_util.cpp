/*
 * Small helpers for tests: quoting for the shell, catching an expected error's text, loopback
 * ports, a temporary environment change and a check of name resolution. Both port helpers bind to
 * port 0 and read the kernel's choice back with getsockname. ScopedEnv changes state shared by the
 * whole process, so nested scopes on one name must end in reverse order.
 */
#include "support/test_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/error.h"

namespace vorna::testing {

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so this closes the quote, adds an escaped one
      // and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string errorOf(const std::function<void()>& call) {
  try {
    // Exceptions of other types pass through to the caller.
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  // Closing releases the port, so the number returned is not reserved.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(addr.sin_port);
}

int listenOnLoopback(int& port, const char* who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(std::string(who) + ": cannot listen");
  }
  // Set only on success; the caller then owns the open descriptor and must close it.
  port = ntohs(addr.sin_port);
  return fd;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // Copied before setenv, which may invalidate the pointer; old_ stays empty only if the variable
  // was unset, not if it was set to "".
  if (const char* old = getenv(name_.c_str())) old_ = old;
  setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string localhostUnresolved() {
  addrinfo* found = nullptr;
  const int status = getaddrinfo("localhost", nullptr, nullptr, &found);
  if (found != nullptr) freeaddrinfo(found);
  if (status == 0) return "";
  return std::string(
             "this test needs the name \"localhost\" to resolve on this machine (an "
             "/etc/hosts line \"127.0.0.1 localhost\"): ") +
         gai_strerror(status);
}

}  // namespace vorna::testing
