/*
 * Checks the choice of the LAN address on made-up interface lists, then the listing of the real
 * interfaces. The table cases go through lanIpFrom alone and do not depend on the machine; the
 * last test calls systemInterfaces and does.
 */
#include "net/lan_ip.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorna::net {
namespace {

std::vector<uint8_t> v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }
// Pads the tail with zeros in front to 16 bytes: {1} becomes ::1, and {0xff, 0xff, 10, 9, 8, 7}
// becomes ::ffff:10.9.8.7. The tail must not exceed 16 bytes, or the unsigned subtraction wraps.
std::vector<uint8_t> v6(std::vector<uint8_t> tail) {
  std::vector<uint8_t> bytes(16 - tail.size(), 0);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  return bytes;
}
const std::vector<uint8_t> kLinkLocal6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

TEST(LanIPTest, FirstUsableIPv4InSystemOrder) {
  struct Case {
    std::string why;
    std::vector<NetInterface> interfaces;
    std::string want;  // empty: the error
  };
  const NetInterface lo{"lo", true, true, {v4(127, 0, 0, 1), v6({1})}};
  const Case cases[] = {
      {"loopback interface skipped",
       {lo, {"eth0", true, false, {v4(192, 168, 1, 20)}}},
       "192.168.1.20"},
      {"down interface skipped",
       {{"eth0", false, false, {v4(10, 0, 0, 1)}}, {"wlan0", true, false, {v4(10, 0, 0, 2)}}},
       "10.0.0.2"},
      {"first interface and address win",
       {{"eth0", true, false, {kLinkLocal6, v4(169, 254, 3, 4), v4(10, 1, 1, 1)}},
        {"eth1", true, false, {v4(10, 2, 2, 2)}}},
       "169.254.3.4"},
      {"loopback address on an ordinary interface skipped",
       {{"dummy0", true, false, {v4(127, 0, 0, 2), v6({0xff, 0xff, 127, 0, 0, 3})}},
        {"eth0", true, false, {v4(172, 16, 0, 9)}}},
       "172.16.0.9"},
      {"IPv4 written in IPv6 form",
       {{"eth0", true, false, {v6({0xff, 0xff, 10, 9, 8, 7})}}},
       "10.9.8.7"},
      {"only IPv6 addresses", {lo, {"eth0", true, false, {kLinkLocal6, v6({5})}}}, ""},
      {"no interfaces", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      // A case that expects the error fails here if an address comes back instead, since a
      // returned address is never empty text.
      EXPECT_EQ(lanIpFrom(c.interfaces), c.want);
    } catch (const Error& e) {
      EXPECT_EQ(c.want, "");
      EXPECT_STREQ(e.what(), "no non-loopback IPv4 address found");
    }
  }
}

TEST(LanIPTest, SystemInterfacesIncludeTheLoopback) {
  std::vector<NetInterface> interfaces = systemInterfaces();
  bool found = false;
  for (const NetInterface& i : interfaces) {
    // One loopback interface with an address is enough; later ones without any cannot reset found.
    if (i.loopback) found = found || !i.addresses.empty();
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vorna::net
