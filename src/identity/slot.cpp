/*
 * Finds the slot a process runs in and the port of its listener. currentSlotInfo tries the sources
 * in turn and stops at the first that answers; a thrown Error from the host name step is what
 * sends it on to the working directory. Host labels and path components are both tested by
 * matchSlotPattern. Variables, host name and directory are read through a SlotEnvironment, so a
 * caller can put its own functions in place of the system's.
 */
#include "identity/slot.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/quote.h"

namespace vorna {
namespace {

// The text must begin with prefix, then an optionally signed decimal integer N >= 1;
// whatever follows the digits is ignored.
std::optional<long long> matchSlotPattern(std::string_view text, std::string_view prefix) {
  // substr cuts the length to what is there, so a text shorter than the prefix compares unequal
  // and does not throw.
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  bool negative = false;
  size_t i = 0;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    negative = rest[i] == '-';
    ++i;
  }
  size_t digitsStart = i;
  long long n = 0;
  for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    // Up to this bound n * 10 + 9 still fits in a long long, so the next line cannot overflow.
    if (n > (LLONG_MAX - 9) / 10) return std::nullopt;  // absurdly long: not a slot number
    n = n * 10 + (rest[i] - '0');
  }
  // Catches a bare prefix and a sign without digits, such as "kube-slot-+".
  if (i == digitsStart) return std::nullopt;
  if (negative) n = -n;
  if (n < 1) return std::nullopt;
  return n;
}

// Trailing slashes are ignored: "/a/b//" gives "b", "///" gives "/", and an empty path gives ".".
std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/" || path.empty()) return std::string(path.empty() ? "." : "/");
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// "/a//b/" gives "/a", "/a" gives "/", and "a" gives ".". Both "/" and "." are their own parent,
// which is what ends the loop in slotInfoFromPath.
std::string parentDirectory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return std::string(parent);
}

}  // namespace

std::string envValue(const SlotEnvironment& env, const char* name) {
  return env.getenv(name).value_or("");
}

const SlotEnvironment& systemSlotEnvironment() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // for the callers that use it as a default argument.
  static const SlotEnvironment env{[](const char* name) -> std::optional<std::string> {
                                     const char* v = std::getenv(name);
                                     if (v == nullptr) return std::nullopt;
                                     return std::string(v);
                                   },
                                   []() -> std::string {
                                     char buf[HOST_NAME_MAX + 1] = {};
                                     // The buffer starts zeroed and its last byte is withheld, so
                                     // the name ends in a null even if it was cut short.
                                     if (gethostname(buf, sizeof buf - 1) != 0)
                                       throw Error(std::strerror(errno));
                                     return buf;
                                   },
                                   []() -> std::string {
                                     // Given a null buffer, getcwd allocates one of the needed
                                     // size, which has to be released with free once copied.
                                     char* cwd = getcwd(nullptr, 0);
                                     if (cwd == nullptr)
                                       throw Error(std::string("getwd: ") + std::strerror(errno));
                                     std::string result(cwd);
                                     std::free(cwd);
                                     return result;
                                   }};
  return env;
}

SlotInfo slotInfoFromHostnameStr(std::string_view hostname) {
  size_t start = 0;
  while (true) {
    size_t dot = hostname.find('.', start);
    std::string_view label =
        hostname.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The name is rebuilt from the number, so "kube-slot-2-0" becomes "kube-slot-2" and
    // "kube-slot-03x" becomes "kube-slot-3". slotInfoFromPath keeps the component as written
    // instead.
    if (auto n = matchSlotPattern(label, "kube-slot-")) {
      return SlotInfo{"kube-slot-" + std::to_string(*n), kDefaultSlotPort};
    }
    // Tested after the match, so the label behind the last dot, or a name without dots, is still
    // looked at.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  throw Error("hostname " + quote(hostname) + " contains no kube-slot-N component");
}

SlotInfo slotInfoFromHostname(const SlotEnvironment& env) {
  std::string name;
  try {
    name = env.hostname();
  } catch (const std::exception& e) {
    throw wrap("reading hostname", e);
  }
  return slotInfoFromHostnameStr(name);
}

SlotInfo slotInfoFromPath(std::string_view path) {
  std::string current(path);
  while (true) {
    std::string element = lastElement(current);
    if (auto n = matchSlotPattern(element, "vorna-slot-")) {
      // Worktree slots get a port each: slot 1 has 19999 and slot 3 has 20001.
      long long port = 19998 + *n;
      return SlotInfo{element, port > INT_MAX ? INT_MAX : static_cast<int>(port)};
    }
    if (matchSlotPattern(element, "kube-slot-")) return SlotInfo{element, kDefaultSlotPort};
    std::string parent = parentDirectory(current);
    if (parent == current) break;
    current = std::move(parent);
  }
  throw Error("not inside a vorna-slot-N or kube-slot-N worktree (current path: " +
              std::string(path) + ")");
}

SlotInfo currentSlotInfo(const SlotEnvironment& env) {
  // An empty variable counts as unset. Any other value is taken as the name without a pattern
  // check.
  if (auto slot = env.getenv("VORNA_SLOT"); slot && !slot->empty()) {
    return SlotInfo{*slot, kDefaultSlotPort};
  }
  // An unreadable host name and one without a matching label both end in the catch below.
  try {
    return slotInfoFromHostname(env);
  } catch (const Error&) {
    // Not a pod of the cluster: the working directory decides.
  }
  std::string cwd;
  try {
    cwd = env.workingDirectory();
  } catch (const std::exception& e) {
    throw wrap("getting working directory", e);
  }
  return slotInfoFromPath(cwd);
}

}  // namespace vorna
