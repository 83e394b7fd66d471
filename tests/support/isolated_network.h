#pragma once

#include <string>
#include <vector>

namespace vorna::testing {

// What a test's private network looks like: loopback up, and these files and commands.
struct IsolatedNetwork {
  std::string hosts = "127.0.0.1 localhost\n";  // /etc/hosts
  std::string resolvConf{};                     // /etc/resolv.conf; "" keeps the machine's
  bool ownCertsFolder = false;          // /etc/ssl/certs is an empty folder the test may fill
  std::vector<std::string> commands{};  // run as root inside, e.g. "ip addr add ... dev lo"
};

// For tests that must fake name resolution, dead addresses or the system's trust store. In
// the test process it runs the calling test again in a child inside new network and mount
// namespaces set up as described, reports the child's failures as its own and returns false
// (the test then returns); in that child it returns true (the test does its work). Where
// namespaces cannot be made (not root, no unshare), the test is skipped with the reason.
//
//   TEST(Suite, Name) {
//     if (!testing::insideIsolatedNetwork({.hosts = "..."})) return;
//     ...
//   }
bool insideIsolatedNetwork(const IsolatedNetwork& network);

}  // namespace vorna::testing
