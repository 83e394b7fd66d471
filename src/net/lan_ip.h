#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorna::net {

// One network interface as the system lists it, with its addresses in the system's order.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::vector<uint8_t>> addresses;  // 4 bytes (IPv4) or 16 bytes (IPv6)
};

// The interfaces in system order; throws vorna::Error when they cannot be listed.
std::vector<NetInterface> systemInterfaces();

// The first non-loopback IPv4 address (or IPv4-mapped IPv6 address) of an interface that is
// up and not a loopback interface, as dotted-decimal text. Throws vorna::Error
// "no non-loopback IPv4 address found".
std::string lanIpFrom(const std::vector<NetInterface>& interfaces);
std::string lanIP();

}  // namespace vorna::net
