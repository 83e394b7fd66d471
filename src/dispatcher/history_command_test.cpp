/*
 * Checks the history command against a real journal written to a temporary directory. The fixture
 * records one finished relay trigger and one chat request still in progress; the tests then call
 * runDispatcherHistory with a fake clock and captured streams. They compare the table and JSON
 * output, the error texts, and the journal's modification time.
 */
#include "dispatcher/history_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "dispatcher/trigger_journal.h"
#include "support/fakes.h"
#include "support/temp_dir.h"
#include "support/test_util.h"

namespace vorna::dispatcher {
namespace {

using testing::errorOf;

class HistoryCommandTest : public ::testing::Test {
 protected:
  HistoryCommandTest() {
    // A local object, so it is gone before a test reads the file through the command.
    TriggerJournal journal(
        state + ".journal",
        [this] {
          return Timestamp{t.clock.now(), 0};
        },
        [](const std::string&) {});
    // The 3600 is a UTC offset of one hour. With the fake clock at 00:00 UTC, 120 minutes ago is
    // 22:00 UTC and prints as 23:00.
    const auto at = [&](std::chrono::minutes ago) { return Timestamp{t.clock.now() - ago, 3600}; };
    TriggerRecord relay;
    relay.key = "comment:17";
    relay.received = at(std::chrono::minutes(120));
    relay.event.event = "issue_comment";
    relay.event.repo = "o/r";
    relay.event.issue = 42;
    // A terminal control sequence in a name from the network: the table must show it escaped, not
    // send it.
    relay.event.user = "ann\x1b[2J";
    relay.event.comment = "/claude fix";
    journal.recordTrigger(relay);
    relay.finished = true;
    relay.decided = relay.received;
    relay.decision = "assigned";
    relay.reason = "assigned: o/r#42 to a, a free slot";
    relay.slot = "a";
    // The same key is written twice, once on receipt and once with the decision; the listing must
    // merge them into one line.
    journal.finishTrigger(relay);
    TriggerRecord chat;
    chat.key = "local:5-1";
    chat.source = TriggerSource::kChat;
    chat.received = at(std::chrono::minutes(10));
    chat.event.event = "matrix_message";
    chat.event.user = "@bo:x";
    chat.event.comment = "hi";
    chat.event.matrixRoomId = "!r:x";
    // Left without finishTrigger, which is what makes it read "in progress".
    journal.recordTrigger(chat);
  }

  vorna::testing::TestDeps t;
  vorna::testing::TempDir dir;
  // Must stay declared after dir, because members are initialized in declaration order and this
  // one uses it.
  std::string state = dir.file("state.json");
};

TEST_F(HistoryCommandTest, PrintsOneLinePerTriggerOldestFirstAndTheRecentOnesSince) {
  runDispatcherHistory({.stateFile = state}, t.deps());
  EXPECT_EQ(
      t.out.str(),
      "TIME                 SOURCE  KEY         WORK       REQUESTER   DECISION     SLOT  "
      "REASON\n"
      "2025-12-31 23:00:00  relay   comment:17  o/r#42     ann\\x1b[2J  assigned     a     "
      "assigned: o/r#42 to a, a free slot\n"
      "2026-01-01 00:50:00  chat    local:5-1   chat !r:x  @bo:x       in progress  -     -\n");

  // Empties the captured output so that only the JSON of the next run is parsed.
  t.out.str("");
  // One hour keeps the chat request of 10 minutes ago and drops the relay trigger of 120 minutes
  // ago.
  runDispatcherHistory({.stateFile = state, .since = std::chrono::hours(1), .json = true},
                       t.deps());
  const JsonMap json = parseJson(t.out.str());
  ASSERT_EQ(json.size(), 1u);
  EXPECT_EQ(json[0]["key"], "local:5-1");
  EXPECT_EQ(json[0]["source"], "chat");
  EXPECT_EQ(json[0]["decision"], "in progress");
  EXPECT_EQ(json[0]["decided"], nullptr);
  EXPECT_EQ(json[0]["room"], "!r:x");
  EXPECT_EQ(json[0]["event"]["comment"], "hi");
  EXPECT_EQ(t.err.str(), "");
}

TEST_F(HistoryCommandTest, ClearErrorsAndNothingWritten) {
  const auto before = std::filesystem::last_write_time(state + ".journal");
  EXPECT_EQ(errorOf([&] { runDispatcherHistory({.stateFile = ""}, t.deps()); }),
            "no --state-file: a dispatcher run without one keeps no history");
  EXPECT_EQ(errorOf([&] { runDispatcherHistory({.stateFile = dir.file("other.json")}, t.deps()); }),
            "no dispatcher state at " + dir.file("other.json") +
                " (give --state-file as `dispatcher run` has it)");
  EXPECT_EQ(errorOf([&] {
              runDispatcherHistory({.stateFile = state, .since = std::chrono::seconds(-1)},
                                   t.deps());
            }),
            "invalid --since: must not be negative");
  // d.json itself does not exist, but the directory in its journal's place passes the existence
  // check, so the failure comes from the read and carries the journal's path.
  std::filesystem::create_directory(dir.file("d.json.journal"));
  EXPECT_EQ(errorOf([&] { runDispatcherHistory({.stateFile = dir.file("d.json")}, t.deps()); }),
            "reading the history in " + dir.file("d.json.journal") + ": read " +
                dir.file("d.json.journal") + ": is a directory");
  EXPECT_EQ(std::filesystem::last_write_time(state + ".journal"), before);
  EXPECT_EQ(t.out.str(), "");

  // A state file without a journal: a dispatcher that has taken no trigger yet.
  std::filesystem::rename(state + ".journal", state);
  // The rename leaves only a state file. History is looked for in the journal alone, so the result
  // is empty and not an error.
  runDispatcherHistory({.stateFile = state}, t.deps());
  runDispatcherHistory({.stateFile = state, .json = true}, t.deps());
  EXPECT_EQ(t.out.str(), "(no triggers recorded)\n[]\n");
}

}  // namespace
}  // namespace vorna::dispatcher
