#pragma once

// A real dispatcher and real wakeup listeners sharing a dispatch secret.

#include <filesystem>
#include <string>
#include <vector>

#include "dispatcher_fixture.h"

namespace vorna::testing {

class SignedDispatchTest : public DispatcherE2ETest {
 protected:
  SignedDispatchTest() { addIssues(44); }

  // A listener for `slot` on `port`, registered with the relay for a branch of its own (so
  // that it gets none of the relay's comment events) unless `extra` says otherwise.
  ServiceProcess startListener(const std::string& slot, int port,
                               const std::vector<std::string>& extra,
                               const std::vector<std::string>& registration = {}) {
    std::vector<std::string> args = {
        "agent",      "wakeup",
        "--repo",     "o/r",
        "--relay",    relay_.url(),
        "--slot",     slot,
        "--port",     std::to_string(port),
        "--url",      "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
        "--log-file", wakeupLog(slot)};
    if (registration.empty()) {
      args.insert(args.end(), {"--branch", slot + "-work"});
    } else {
      args.insert(args.end(), registration.begin(), registration.end());
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ServiceProcess listener = startVorna(sandbox_, args);
    EXPECT_TRUE(listener.waitForOutput("wakeup listener ready on :" + std::to_string(port)))
        << listener.err();
    return listener;
  }
  std::string wakeupLog(const std::string& slot) const {
    return sandbox_.path("tmp/wakeup-" + slot + ".log").string();
  }
  std::string readLog(const std::string& slot) const {
    return std::filesystem::exists(wakeupLog(slot)) ? sandbox_.readFile(wakeupLog(slot)) : "";
  }
};

}  // namespace vorna::testing
