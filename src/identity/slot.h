#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorna {

// The slot a process runs in: its name (the key of its credentials entry and the name its
// listener reports on /healthz) and the port of its wakeup listener.
struct SlotInfo {
  std::string name;
  int port = 0;
};

inline constexpr int kDefaultSlotPort = 19999;

// Where detection looks; the real one reads the process environment, host name and cwd.
struct SlotEnvironment {
  std::function<std::optional<std::string>(const char*)> getenv;
  std::function<std::string()> hostname;          // throws vorna::Error when it cannot be read
  std::function<std::string()> workingDirectory;  // throws vorna::Error when it fails
};

const SlotEnvironment& systemSlotEnvironment();

// The variable's value; empty when it is unset.
std::string envValue(const SlotEnvironment& env, const char* name);

// VORNA_SLOT, then a kube-slot-N host-name label, then a vorna-slot-N or kube-slot-N
// component of the working directory (the one closest to the end wins).
SlotInfo currentSlotInfo(const SlotEnvironment& env = systemSlotEnvironment());
SlotInfo slotInfoFromHostname(const SlotEnvironment& env = systemSlotEnvironment());
SlotInfo slotInfoFromHostnameStr(std::string_view hostname);
SlotInfo slotInfoFromPath(std::string_view path);

}  // namespace vorna
