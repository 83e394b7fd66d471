// GET /livez and /readyz of both services: alive whenever they answer, ready only while they
// can do their job; /healthz stays as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "dispatcher_fixture.h"
#include "listener_fixture.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

class DispatcherHealthTest : public DispatcherE2ETest {};

TEST_F(DispatcherHealthTest, NotReadyWhileTheStateFilesFolderCannotBeWritten) {
  const fs::path folder = sandbox_.makeDir("state");
  StandinSlot slot("slot-1");
  start({"--slot", slot.flag(), "--state-file", (folder / "state.json").string()});

  const net::HttpResponse live = call("GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  EXPECT_EQ(call("GET", "/readyz").body, "ok\n");
  const net::HttpResponse health = call("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "");

  // The folder gives way to a plain file: nothing can be written there, root or not.
  fs::rename(folder, sandbox_.path("state.away"));
  sandbox_.writeFile("state", "not a folder");
  net::HttpResponse ready;
  ASSERT_TRUE(eventually([&] { return (ready = call("GET", "/readyz")).status == 503; }));
  EXPECT_EQ(ready.body.rfind("state file: cannot write in " + folder.string() + ": ", 0), 0u)
      << ready.body;
  EXPECT_EQ(call("GET", "/livez").status, 200);

  fs::remove(folder);
  fs::rename(sandbox_.path("state.away"), folder);
  ASSERT_TRUE(eventually([&] { return (ready = call("GET", "/readyz")).status == 200; }))
      << ready.body;
  EXPECT_EQ(ready.body, "ok\n");
  EXPECT_TRUE(fs::is_empty(folder));  // the check leaves nothing behind
}

class ListenerHealthTest : public ListenerTest {};

TEST_F(ListenerHealthTest, NotReadyWhileWakeupLinesCannotBeWritten) {
  logFile_ = "/dev/full";  // every write fails with ENOSPC
  ServiceProcess listener = start();
  EXPECT_EQ(send("GET", "/livez").body, "ok\n");
  EXPECT_EQ(send("GET", "/readyz").body, "ok\n");
  EXPECT_EQ(send("GET", "/healthz").body, "{\"slot\":\"" + slot_ + "\",\"status\":\"ok\"}\n");

  EXPECT_EQ(send("POST", "/wakeup", R"({"event":"issue_comment"})").status, 500);
  const net::HttpResponse ready = send("GET", "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "wakeup log: the last WAKEUP line could not be written\n");
  EXPECT_EQ(send("GET", "/livez").status, 200);
}

}  // namespace
}  // namespace vorna::testing
