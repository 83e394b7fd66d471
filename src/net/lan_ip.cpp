/*
 * Finds the IPv4 address by which this machine is reachable on its network. systemInterfaces turns
 * the getifaddrs list into NetInterface values that own their data, and lanIpFrom picks the first
 * usable address out of them. lanIP joins the two steps. The choice depends only on its argument,
 * so it can be run on made-up interfaces.
 */
#include "net/lan_ip.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace vorna::net {
namespace {

// The four bytes of an IPv4 address, also when written in IPv6 form (::ffff:a.b.c.d).
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const std::vector<uint8_t>& address) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (address.size() == 4) {
    v4 = address.data();
  } else if (address.size() == 16 &&
             std::equal(kMappedPrefix, kMappedPrefix + 12, address.begin())) {
    v4 = address.data() + 12;
  }
  if (v4 == nullptr) return std::nullopt;
  return std::array<uint8_t, 4>{v4[0], v4[1], v4[2], v4[3]};
}

}  // namespace

std::vector<NetInterface> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw Error(std::string("route ip+net: ") + std::strerror(errno));
  // Frees the list on every way out, also when growing a vector throws. Names and address bytes
  // are therefore copied out below, not pointed to.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  // getifaddrs lists every link first (in index order), then the addresses; keep the
  // interfaces in the order they first appear.
  std::vector<NetInterface> interfaces;
  // The returned reference lasts only until the next interface is appended, so the loop fetches it
  // anew for each entry.
  auto find = [&interfaces](const char* name) -> NetInterface& {
    for (NetInterface& i : interfaces) {
      if (i.name == name) return i;
    }
    NetInterface added;
    added.name = name;
    return interfaces.emplace_back(std::move(added));
  };
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    NetInterface& iface = find(entry->ifa_name);
    iface.up = (entry->ifa_flags & IFF_UP) != 0;
    iface.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* addr = entry->ifa_addr;
    // The interface is already recorded with its flags here, so one without an address still
    // appears in the result.
    if (addr == nullptr) continue;
    if (addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      iface.addresses.emplace_back(bytes, bytes + 4);
    } else if (addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      iface.addresses.emplace_back(bytes, bytes + 16);
    }
  }
  return interfaces;
}

std::string lanIpFrom(const std::vector<NetInterface>& interfaces) {
  for (const NetInterface& iface : interfaces) {
    if (!iface.up || iface.loopback) continue;
    for (const std::vector<uint8_t>& address : iface.addresses) {
      std::optional<std::array<uint8_t, 4>> v4 = ipv4Bytes(address);
      if (!v4) continue;
      if ((*v4)[0] == 127) continue;
      return std::to_string((*v4)[0]) + "." + std::to_string((*v4)[1]) + "." +
             std::to_string((*v4)[2]) + "." + std::to_string((*v4)[3]);
    }
  }
  throw Error("no non-loopback IPv4 address found");
}

std::string lanIP() { return lanIpFrom(systemInterfaces()); }

}  // namespace vorna::net
