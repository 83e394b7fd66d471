/*
 * Runs the dispatcher's start-up with options that must fail and checks which error comes out, so
 * the tests pin down the order of the checks as well as their wording. Each run is given fake
 * dependencies, and the failure arrives as a thrown Error whose text is compared whole or in part.
 * A run that returns without throwing is reported as a failure too. Moving a start-up check can
 * therefore break a test even when its message stays the same.
 */
#include "dispatcher/dispatcher_run.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/fakes.h"

namespace vorna::dispatcher {
namespace {

TEST(RunDispatcherTest, TheLanAddressIsNeededOnlyWithoutSelfUrlAndAfterTheToken) {
  testing::TestDeps t;
  t.slot.hostname = "host";
  t.slot.workingDirectory = "/";
  DispatcherRunEnvironment environment{
      []() -> std::string { throw Error("no non-loopback IPv4 address found"); }};
  DispatcherRunOptions options;
  options.slots = {"a=http://127.0.0.1:1"};
  options.forgejoUrl = "https://forge.test";
  // Wrong from the first run on, yet reported only by the third: this shows that the token and the
  // address are settled before the routing is parsed.
  options.matrixRoomRouting = "nonsense";
  options.port = 18081;
  // Captures by reference, so each call sees the token and the URL set between the calls.
  auto failure = [&] {
    try {
      runDispatcher(options, t.deps(), environment);
    } catch (const Error& e) {
      // A failed start must leave the log empty; the error travels only in the exception.
      EXPECT_EQ(t.err.str(), "");
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  EXPECT_EQ(failure(),
            "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set "
            "--forgejo-token or FORGEJO_TOKEN, or configure tea)");
  t.slot.vars["FORGEJO_TOKEN"] = "t";
  EXPECT_EQ(failure(), "detecting LAN IP: no non-loopback IPv4 address found");
  // The environment's lanIP still throws, so getting past the address step proves that a given URL
  // keeps it from being called.
  options.selfURL = "http://dispatcher.internal";
  EXPECT_EQ(failure(), R"(invalid --matrix-room-routing "nonsense": expected any or bound)");
}

// --store's start-up failures, before anything listens: the flags first, then the database,
// whose error never shows the password.
TEST(RunDispatcherTest, AStoreThatCannotBeUsedEndsTheStartWithAClearError) {
  testing::TestDeps t;
  t.slot.vars["FORGEJO_TOKEN"] = "t";
  struct Case {
    std::string store;
    bool stateFileGiven;
    std::chrono::milliseconds ttl;
    std::string error;  // its beginning
  };
  const std::vector<Case> cases = {
      {"host=db", true, std::chrono::seconds(10),
       "--store and --state-file cannot be used together"},
      {"host=db", false, std::chrono::milliseconds(500),
       "invalid --lease-ttl 500ms: expected 1s or more"},
      {"postgresql://vorna:hunter2@/vorna?host=/nonexistent-vorna-dir", false,
       std::chrono::seconds(10), "opening the store: connecting to the database: "},
  };
  for (const Case& c : cases) {
    DispatcherRunOptions options;
    options.slots = {"a=http://127.0.0.1:1"};
    options.forgejoUrl = "https://forge.test";
    options.matrixRoomRouting = "any";
    options.selfURL = "http://dispatcher.internal";
    options.port = 18081;
    options.store = c.store;
    options.stateFileGiven = c.stateFileGiven;
    options.leaseTtl = c.ttl;
    try {
      runDispatcher(options, t.deps());
      ADD_FAILURE() << "no error for " << c.store;
    } catch (const Error& e) {
      // rfind from position 0 can match only at the start, which makes this a prefix test; what
      // follows the database prefix is left open.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
  // A term on the store does not run the background checks: refused, not run without them.
  for (const bool probe : {true, false}) {
    DispatcherRunOptions options;
    options.slots = {"a=http://127.0.0.1:1"};
    options.forgejoUrl = "https://forge.test";
    options.matrixRoomRouting = "any";
    options.selfURL = "http://dispatcher.internal";
    options.store = "host=db";
    options.slotHealth = probe;
    // One flag per pass, the probe first and then the deadline, so each must be refused on its
    // own.
    if (!probe) options.taskDeadline = std::chrono::hours(2);
    try {
      runDispatcher(options, t.deps());
      ADD_FAILURE() << "no error with probe " << probe;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "--probe-slots and --task-deadline do not work with --store yet");
    }
  }
}

TEST(RunDispatcherTest, AReconcileIntervalBelowASecondIsRefusedFirst) {
  testing::TestDeps t;
  DispatcherRunOptions options;  // no slots either: the interval is checked first
  // Both values are converted to nanoseconds because a braced list needs one type. 500ms is
  // positive but too short, and -1s must not pass as the 0 that means off.
  for (const auto interval : {std::chrono::nanoseconds(std::chrono::milliseconds(500)),
                              std::chrono::nanoseconds(std::chrono::seconds(-1))}) {
    options.reconcileInterval = interval;
    try {
      runDispatcher(options, t.deps());
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // Only the two ends are compared, leaving open how the interval itself is printed.
      EXPECT_TRUE(std::string(e.what()).starts_with("invalid --reconcile-interval "));
      EXPECT_TRUE(std::string(e.what()).ends_with(": expected 1s or more (0: off)")) << e.what();
    }
  }
}

}  // namespace
}  // namespace vorna::dispatcher
