// The state file a known scene leaves behind, byte for byte: its format is read by other
// dispatchers and by operators' scripts, and no rework of the dispatcher may change it.
#include <gtest/gtest.h>

#include "dispatcher/dispatcher_test_fixture.h"

namespace vorna::dispatcher::testing {
namespace {

class StateSceneTest : public DispatcherTest {
 protected:
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
};

TEST_F(StateSceneTest, TheFileOfAKnownSceneIsTheRecordedOne) {
  for (const char* name : {"a", "b", "c", "d"}) {
    network->addSlot(std::string("http://") + name, name);
  }
  network->on("http://c/healthz", [](const net::HttpRequest&) {
    return net::HttpResponse{503, {}, "starting\n"};
  });
  auto d = make({{"a", "http://a", "tok-a", "!a:hs"},
                 {"b", "http://b", "", ""},
                 {"c", "http://c", "", ""},
                 {"d", "http://d", "", "!d:hs"}},
                stateFile);

  wakeup(*d, comment(1, "/claude first <one>"));  // a
  ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"a","pr":11})").status, 200);
  now = parseRfc3339("2024-05-01T10:05:07.25+02:00");
  wakeup(*d, comment(2, "/claude second"));  // b
  now = parseRfc3339("2024-05-01T08:06:00Z");
  wakeup(*d, comment(3, "/claude third \"quoted\""));                // c does not answer: d
  wakeup(*d, comment(4, "/claude fourth"));                          // queued
  d->onMatrixMessage("!q:hs", "@ann:hs", "!claude chat é & more");   // queued
  wakeup(*d, comment(4, "/claude fourth, again"));                   // updated in place
  wakeup(*d, comment(5, "/claude fifth"));                           // queued
  ASSERT_EQ(post(*d, "/slot/free", R"({"slot":"b"})").status, 200);  // b takes issue 4
  d->waitForDrains();
  ASSERT_EQ(post(*d, "/slot/opened-pr", R"({"slot":"d","pr":12})").status, 200);

  EXPECT_EQ(readText(stateFile),
            readText(std::string(VORNA_SOURCE_DIR) + "/src/dispatcher/testdata/scene_state.json"));
}

}  // namespace
}  // namespace vorna::dispatcher::testing
