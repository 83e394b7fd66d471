/*
 * Checks slot detection without touching the real host, using SlotEnvironment objects made by
 * fakeEnvironment. The tests cover the order of the sources, the names and ports that come out,
 * and the exact error texts when nothing matches or a source fails.
 */
#include "identity/slot.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace vorna {
namespace {

// An empty hostname or cwd makes that function throw, which plays the part of a failed system
// call. Variables other than VORNA_SLOT are unset.
SlotEnvironment fakeEnvironment(std::optional<std::string> vornaSlot, std::string hostname,
                                std::string cwd) {
  return SlotEnvironment{
      [vornaSlot](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "VORNA_SLOT") return vornaSlot;
        return std::nullopt;
      },
      [hostname]() -> std::string {
        if (hostname.empty()) throw Error("no host name");
        return hostname;
      },
      [cwd]() -> std::string {
        if (cwd.empty()) throw Error("getwd: no such file or directory");
        return cwd;
      }};
}

TEST(SlotTest, DetectionOrderEnvironmentThenHostThenPath) {
  struct Case {
    std::optional<std::string> env;
    std::string host, cwd, name;
    int port;
  };
  // The third case skips the host, whose label does not begin with the prefix, then climbs two
  // directories to slot 3: 19998 + 3 = 20001. In the fourth the host name throws and the path
  // still decides. "vorna-slot-+4" shows that a sign is read as part of the number but stays in
  // the name.
  const Case cases[] = {
      {"alpha", "kube-slot-4", "/work/vorna-slot-2", "alpha", 19999},
      {"", "kube-slot-2-0.agents.svc", "/work/vorna-slot-5", "kube-slot-2", 19999},
      {std::nullopt, "my-kube-slot-2", "/home/u/src/vorna-slot-3/tools/multitool", "vorna-slot-3",
       20001},
      {std::nullopt, "", "/work/vorna-slot-7-old", "vorna-slot-7-old", 20005},
      {std::nullopt, "laptop", "/a/vorna-slot-1/b/vorna-slot-2", "vorna-slot-2", 20000},
      {std::nullopt, "laptop", "/a/vorna-slot-1/b/kube-slot-9/c", "kube-slot-9", 19999},
      {std::nullopt, "laptop", "/a/vorna-slot-+4/", "vorna-slot-+4", 20002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    SlotInfo info = currentSlotInfo(fakeEnvironment(c.env, c.host, c.cwd));
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.port, c.port);
  }
}

TEST(SlotTest, HostnameLabels) {
  // The second label matches, and its digits stop at the next hyphen, so "-0" is dropped.
  EXPECT_EQ(slotInfoFromHostnameStr("a.kube-slot-3-0.b").name, "kube-slot-3");
  EXPECT_EQ(slotInfoFromHostnameStr("kube-slot-03x").name, "kube-slot-3");
  // In turn: the prefix is not at the start, 0 and -1 are below 1, no digits follow, and the label
  // is empty.
  for (const char* host : {"my-kube-slot-2", "kube-slot-0", "kube-slot--1", "kube-slot-", ""}) {
    SCOPED_TRACE(host);
    try {
      slotInfoFromHostnameStr(host);
      ADD_FAILURE() << "matched";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "hostname \"" + std::string(host) + "\" contains no kube-slot-N component");
    }
  }
}

TEST(SlotTest, OutsideAnySlotNamesTheWorkingDirectory) {
  // Slot number 0 is refused, so the search climbs on to "/" and fails. The message still shows
  // the path it started from.
  for (const char* cwd : {"/work/vorna-slot-0", "/tmp", "/"}) {
    SCOPED_TRACE(cwd);
    try {
      currentSlotInfo(fakeEnvironment(std::nullopt, "laptop", cwd));
      ADD_FAILURE() << "matched";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("not inside a vorna-slot-N or kube-slot-N worktree (current path: ") +
                    cwd + ")");
    }
  }
  try {
    // The fake directory function throws here, and currentSlotInfo puts its own context in front
    // of that text.
    currentSlotInfo(fakeEnvironment(std::nullopt, "laptop", ""));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "getting working directory: getwd: no such file or directory");
  }
}

}  // namespace
}  // namespace vorna
