#include "dispatcher/dispatcher_run.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/error.h"

namespace vorna::dispatcher {
namespace {

TEST(RunDispatcherTest, TheLanAddressIsNeededOnlyWithoutSelfUrlAndAfterTheToken) {
  std::map<std::string, std::string> variables;
  SlotEnvironment env;
  env.getenv = [&](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional(it->second);
  };
  env.hostname = [] { return std::string("host"); };
  env.workingDirectory = [] { return std::string("/"); };
  DispatcherRunEnvironment environment{
      &env, []() -> std::string { throw Error("no non-loopback IPv4 address found"); }};
  DispatcherRunOptions options;
  options.slots = {"a=http://127.0.0.1:1"};
  options.forgejoUrl = "https://forge.test";
  options.matrixRoomRouting = "nonsense";
  options.port = 18081;
  auto failure = [&] {
    std::ostringstream err;
    try {
      runDispatcher(options, err, environment);
    } catch (const Error& e) {
      EXPECT_EQ(err.str(), "");
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(failure(),
            "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
            "--forgejo-token or FORGEJO_TOKEN, or configure tea)");
  variables["FORGEJO_TOKEN"] = "t";
  EXPECT_EQ(failure(), "detecting LAN IP: no non-loopback IPv4 address found");
  options.selfURL = "http://dispatcher.internal";
  EXPECT_EQ(failure(), R"(invalid --matrix-room-routing "nonsense": expected any or bound)");
}

}  // namespace
}  // namespace vorna::dispatcher
