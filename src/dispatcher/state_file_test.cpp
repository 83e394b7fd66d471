/*
 * Checks that the dispatcher's saved state survives encoding, decoding and a restart. The
 * StateJsonTest cases run the encoder and decoder on their own; the StateFileTest cases prepare a
 * file or plug in a store, build a dispatcher over it, call load() and then compare slots, queue,
 * log lines and file contents. The fixture supplies the network, the clock and the log capture, so
 * a case that looks at the lines of one phase clears the log before it. Work that may still be
 * running after a call is waited for with waitForDrains() before files or logs are read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "dispatcher/dispatcher_test_fixture.h"
#include "dispatcher/state_json.h"
#include "dispatcher/store.h"

namespace vorna::dispatcher::testing {
namespace {

WakeupEvent chatEvent() {
  WakeupEvent e;
  e.event = "matrix_message";
  e.comment = "a<b";
  e.matrixRoomId = "!r:x";
  e.matrixSource = true;
  return e;
}

// The slots go in as b, then a, and must come out as a, then b: the layout follows the names, not
// the order of insertion.
TEST(StateJsonTest, WritesTheFileLayoutAndReadsItBack) {
  DispatcherState state;
  SlotState busy;
  busy.status = "busy";
  busy.assignedIssue = 42;
  busy.assignedRepo = "o/r";
  // Milliseconds and offset both matter: the text is expected back with .123 and +02:00, so
  // converting the time to UTC on the way would fail here.
  busy.assignedAt = parseRfc3339("2024-05-01T10:00:00.123+02:00");
  busy.openedPr = 7;
  state.slots["slot-b"] = busy;
  // An untouched slot shows the defaults: status "free", the issue, repository and pull request
  // left out, and the zero time still written as year 1.
  state.slots["slot-a"] = SlotState{};
  state.queue = {{chatEvent(), "a<b"}};
  const std::string text = encodeDispatcherState(state);
  EXPECT_EQ(text, R"({
  "slots": {
    "slot-a": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    },
    "slot-b": {
      "status": "busy",
      "assigned_issue": 42,
      "assigned_repo": "o/r",
      "assigned_at": "2024-05-01T10:00:00.123+02:00",
      "opened_pr": 7
    }
  },
  "queue": [
    {
      "evt": {
        "event": "matrix_message",
        "repo": "",
        "comment": "a\u003cb",
        "matrix_room_id": "!r:x",
        "matrix_source": true
      },
      "intent": "a\u003cb"
    }
  ]
})");
  DispatcherState back = decodeDispatcherState(text);
  EXPECT_EQ(back.queue, state.queue);
  EXPECT_EQ(back.slots.at("slot-b").assignedIssue, 42);
  EXPECT_EQ(formatRfc3339(back.slots.at("slot-b").assignedAt), "2024-05-01T10:00:00.123+02:00");
  EXPECT_TRUE(back.slots.at("slot-a").assignedAt.isZero());

  state.queue.clear();
  // An empty queue is written as null, not []. The searched text includes the indent before it and
  // the closing brace, so it pins the end of the file too.
  EXPECT_NE(encodeDispatcherState(state).find("\n  \"queue\": null\n}"), std::string::npos);
}

// The file is written member by member; it must read exactly as the same record written
// through JSON values, whatever the slots hold (escapes, empty table, long queue).
TEST(StateJsonTest, TheWrittenFileIsTheRecordAsJsonValuesWriteIt) {
  // The slower reference writer: it builds the complete record as JSON values and prints it with
  // an indent of 2, for comparison with the direct writer byte by byte.
  const auto asValues = [](const DispatcherState& state) {
    JsonRecord slots = JsonRecord::object();
    for (const auto& [name, slot] : state.slots) {
      slots[name] = slotJson(slot, WithConfig::kNo);
      // slotJson leaves this member out, so it is added here. It has to come last, where
      // encodeDispatcherState writes it, or the texts would differ in order.
      if (slot.deliveryPending) slots[name]["delivery_pending"] = true;
    }
    // Starting from null keeps an empty queue null; the first push_back turns it into an array.
    JsonRecord queue = nullptr;
    for (const QueuedWork& work : state.queue) queue.push_back(queuedWorkJson(work));
    JsonRecord out = JsonRecord::object();
    out["slots"] = std::move(slots);
    out["queue"] = std::move(queue);
    return toJson(out, 2);
  };
  DispatcherState empty;
  EXPECT_EQ(encodeDispatcherState(empty), asValues(empty));
  DispatcherState state;
  // The steps of 3, 4 and 5 mix the optional members: slot 0 is busy with a pull request and a
  // pending delivery, slot 1 has none of these, slot 12 is busy with a pull request but no pending
  // delivery.
  for (int i = 0; i < 40; ++i) {
    SlotState slot;
    if (i % 3 == 0) {
      slot.status = "busy";
      // Negative numbers check the sign: slot 3 gets -3000009. Slot 0 gets 0, so its issue is left
      // out although it is busy and has a repository.
      slot.assignedIssue = -i * 1000003;
      // Holds what a JSON writer may treat specially: HTML characters, a quote, a backslash, a
      // line feed, U+2028 and a byte that is not valid UTF-8. Both writers must treat them alike.
      slot.assignedRepo = "o/r<&>\"\\\n\u2028\xff" + std::to_string(i);
      slot.assignedAt = parseRfc3339("2024-05-01T10:00:00.5+02:00");
    }
    if (i % 4 == 0) slot.openedPr = i + 1;
    slot.deliveryPending = i % 5 == 0;
    state.slots["s\t<" + std::to_string(i)] = slot;
  }
  // The line feed in the intent must stay escaped, because the encoder indents the queue after
  // each raw line feed.
  for (int i = 0; i < 3; ++i)
    state.queue.push_back({chatEvent(), "line\none " + std::to_string(i)});
  EXPECT_EQ(encodeDispatcherState(state), asValues(state));
  EXPECT_EQ(decodeDispatcherState(encodeDispatcherState(state)).slots.size(), 40u);
}

// Unknown members are skipped and null stands for an absent slot or queue, but a known member of
// the wrong type rejects the whole text.
TEST(StateJsonTest, ReadsAnyJsonOfTheShapeAndRejectsWrongTypes) {
  auto lenient = decodeDispatcherState(
      R"({"extra":1,"slots":{"a":{"opened_pr":3,"x":true},"b":null},"queue":null})");
  EXPECT_EQ(lenient.slots.at("a").openedPr, 3);
  // A slot object without a status reads as an empty status, not as "free"; the default "free"
  // stays only where the slot itself is null, as for "b".
  EXPECT_EQ(lenient.slots.at("a").status, "");
  EXPECT_TRUE(decodeDispatcherState("{}").slots.empty());
  // The wrong type sits at a different depth from case to case: the root, the slot table, a slot
  // member, the event inside a queue entry. The text "1" is not accepted as an issue number.
  // Broken syntax must surface as the same Error type.
  for (const char* bad : {"not json", R"({"slots":[]})", R"({"slots":{"a":{"status":1}}})",
                          R"({"slots":{"a":{"assigned_at":"yesterday"}}})",
                          R"({"queue":[{"evt":{"issue":"1"}}]})", R"({"queue":{}})", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(decodeDispatcherState(bad), Error);
  }
}

// Gives a test its own directory, so that files left beside the state file can be looked for
// without meeting those of another test.
class StateFileTest : public DispatcherTest {
 protected:
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // dispatcher reads it.
  void write(const std::string& text) { std::ofstream(stateFile) << text; }

  // Must stay declared before stateFile, whose initializer uses it; members are initialized in the
  // order of declaration.
  TempDir dir;
  const std::string stateFile = dir.file("state.json");
};

// Just "alive" and "cut" are put on the network, so the health check of the other busy slots fails
// to connect. The saved table holds one slot per case: answering, cut off during delivery, gone
// with an issue, gone without one, free, and not configured.
TEST_F(StateFileTest, LoadTrustsABusySlotOnlyWhileItsListenerAnswers) {
  network->addSlot("http://alive", "alive");
  network->addSlot("http://cut", "cut");
  std::string queue;
  // Makes 25 entries with issues 101 to 125, more than the 20 at which new requests are refused,
  // to show that restoring does not drop the surplus.
  for (int i = 1; i <= 25; ++i) {
    queue += std::string(i > 1 ? "," : "") + R"({"evt":{"event":"issue_comment","repo":"o/r",)" +
             R"("issue":)" + std::to_string(100 + i) + R"(},"intent":"q"})";
  }
  write(R"({"slots":{
    "alive":{"status":"busy","assigned_issue":4,"assigned_repo":"o/r",
             "assigned_at":"2024-01-02T03:04:05Z","opened_pr":9},
    "cut":{"status":"busy","assigned_issue":7,"assigned_repo":"o/r","delivery_pending":true},
    "gone":{"status":"busy","assigned_issue":5,"assigned_repo":"o/r"},
    "chat":{"status":"busy"},
    "idle":{"status":"free","opened_pr":17},
    "ghost":{"status":"busy","assigned_issue":6}},
  "queue":[)" +
        queue + "]}");
  auto d = make({{"alive", "http://alive", "", ""},
                 {"chat", "http://chat", "", ""},
                 {"cut", "http://cut", "", ""},
                 {"gone", "http://gone", "", ""},
                 {"idle", "http://idle", "", ""}},
                stateFile);
  d->load();

  auto slots = d->slotsSnapshot();
  EXPECT_EQ(slots.at("alive").status, "busy");
  EXPECT_EQ(slots.at("alive").assignedIssue, 4);
  EXPECT_EQ(formatRfc3339(slots.at("alive").assignedAt), "2024-01-02T03:04:05Z");
  EXPECT_EQ(slots.at("alive").openedPr, 9);
  EXPECT_EQ(slots.at("gone").status, "free");
  EXPECT_EQ(slots.at("gone").assignedIssue, 0);
  // A free slot keeps its pull request number over the restart, though nothing answers at its
  // address.
  EXPECT_EQ(slots.at("idle").openedPr, 17);
  EXPECT_EQ(slots.at("chat").status, "free");
  // The work of the slot that no longer answers waits first, beyond the full queue's limit,
  // and the queue read back follows in its order.
  const auto queued = d->queueSnapshot();
  // 25 entries read back plus the work of "gone" make 26. The assertion has to stop the test on a
  // mismatch, as the lines below index up to 25.
  ASSERT_EQ(queued.size(), 26u);
  EXPECT_EQ(queued[0].evt.event, "issue_comment");
  EXPECT_EQ(queued[0].evt.repo, "o/r");
  EXPECT_EQ(queued[0].evt.issue, 5);
  // The state file keeps no intent for a slot's work, so the requeued entry carries a fixed text
  // instead.
  EXPECT_EQ(queued[0].intent, kResumedWork);
  EXPECT_EQ(queued[1].evt.issue, 101);
  EXPECT_EQ(queued[25].evt.issue, 125);
  // Comparing the complete list also pins the order: the saved slots by name, with "ghost" between
  // "cut" and "gone", then the queue. "idle" produces no line.
  EXPECT_EQ(
      logs(),
      (std::vector<std::string>{
          "dispatcher: load: restored slot alive busy (issue=4 repo=o/r)",
          R"(dispatcher: load: slot chat was busy (issue=0) but healthz failed (healthz unreachable: Get "http://chat/healthz": Couldn't connect to server) — marking free)",
          "dispatcher: load: slot chat had chat work that cannot be queued again (it names no "
          "repository and issue)",
          // Only the slot saved while its delivery was under way may lack its work.
          "dispatcher: load: restored slot cut busy (issue=7 repo=o/r)",
          "dispatcher: load: slot cut may hold work it never received if the dispatcher "
          "ended while delivering it; /slots shows it busy until the slot is freed",
          R"(dispatcher: load: ignoring state for unknown slot "ghost")",
          R"(dispatcher: load: slot gone was busy (issue=5) but healthz failed (healthz unreachable: Get "http://gone/healthz": Couldn't connect to server) — marking free)",
          "dispatcher: load: slot gone had issue=5 repo=o/r — put back at the front of the queue",
          "dispatcher: load: restored 25 queued items"}));

  // Admission stays refused while the restored queue holds 20 or more.
  clearLogs();
  wakeup(*d, comment(300, "/claude more"));
  // The queue held 26 entries just before, so the 20 in this line is the limit and not the length.
  EXPECT_EQ(logs().back(), "dispatcher: queue full (20 items), rejected issue=300 repo=o/r");
  // The next save keeps configured slots only.
  call(*d, "POST", "/slot/opened-pr", R"({"slot":"idle","pr":18})");
  EXPECT_EQ(readText(stateFile).find("ghost"), std::string::npos);
}

TEST_F(StateFileTest, UnreadableStateStartsEmptyAndStaysUntilTheNextSave) {
  // One way for the file to be unusable: prepare receives the path and sets it up before the
  // dispatcher is made.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string wantLog;  // prefix; "" for silence
  };
  const Case cases[] = {
      {"no file", [](const std::string&) {}, ""},
      {"invalid JSON", [](const std::string& p) { std::ofstream(p) << "{oops"; },
       "dispatcher: load: unmarshal failed: "},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       "dispatcher: load: read failed: read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    const std::string path = caseDir.file("state.json");
    c.prepare(path);
    clearLogs();
    // A fresh directory and dispatcher per case keep a file moved aside in one case out of the
    // next.
    auto d = make({{"a", "http://a", "", ""}}, path);
    d->load();
    auto lines = logs();
    // A missing file is the normal first start and must not be logged; the other cases log exactly
    // one line.
    if (c.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // rfind with position 0 matches only at the start, so this tests for a prefix. The rest of
      // the line is system or parser wording and is left open.
      EXPECT_EQ(lines[0].rfind(c.wantLog, 0), 0u) << lines[0];
    }
    EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
    EXPECT_TRUE(d->queueSnapshot().empty());
  }
  // What the file held is kept under another name, named in the log line; the first save
  // writes a new file.
  write("{oops");
  clearLogs();
  auto d = make({{"a", "http://a", "", ""}}, stateFile);
  d->load();
  // load() itself moves the file, before any save, so a later save cannot overwrite what it held.
  EXPECT_FALSE(std::filesystem::exists(stateFile));
  std::vector<std::filesystem::path> aside;
  // The end of the new name is not fixed, so the file is searched for by its prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("state.json.corrupt-"))
      aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readText(aside[0].string()), "{oops");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_TRUE(logs()[0].ends_with("; moved it aside to " + aside[0].string())) << logs()[0];
  // Freeing a slot forces a save even though the slot is free already.
  call(*d, "POST", "/slot/free", R"({"slot":"a"})");
  d->waitForDrains();
  EXPECT_EQ(readText(stateFile), R"({
  "slots": {
    "a": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    }
  },
  "queue": null
})");
  // The state is written under this name first, so a finished save must leave none behind.
  EXPECT_FALSE(std::filesystem::exists(stateFile + ".tmp"));
}

// The parent directory does not exist, so opening the temporary file fails. The slot is still
// marked free: a failed save is logged and does not stop the request.
TEST_F(StateFileTest, AFailedWriteKeepsThePreviousFileAndAnEmptyPathDisablesTheFile) {
  const std::string missingDir = dir.file("missing/state.json");
  auto d = make({{"a", "http://a", "", ""}}, missingDir);
  call(*d, "POST", "/slot/free", R"({"slot":"a"})");
  d->waitForDrains();
  // The journal beside the file (where the decision "freed" goes) fails the same way.
  EXPECT_EQ(logs(),
            (std::vector<std::string>{"dispatcher: save: write failed: open " + missingDir +
                                          ".tmp: no such file or directory",
                                      "dispatcher: slot a marked free",
                                      "dispatcher: journal: write failed: open " + missingDir +
                                          ".journal: no such file or directory"}));

  clearLogs();
  // With an empty path neither the state nor the journal is attempted, so the log holds the
  // decision alone.
  auto none = make({{"a", "http://a", "", ""}}, "");
  none->load();
  call(*none, "POST", "/slot/free", R"({"slot":"a"})");
  none->waitForDrains();
  EXPECT_EQ(logs(), std::vector<std::string>{"dispatcher: slot a marked free"});
  // Covers the first half as well: the failed writes must not have created the missing directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("")));
}

// Another backend behind the seam: it is asked to restore once, and each save hands it the
// table and queue, new work before the slot hears of it.
TEST_F(StateFileTest, AnotherStoreRestoresAndSeesEverySaveInsteadOfTheFile) {
  // Hands out a prepared state, with slot a busy and one request waiting, and keeps a copy of each
  // state it is given, so that the test can look at the sequence of saves.
  struct Recording : Store {
    std::optional<DispatcherState> load() override {
      DispatcherState state;
      state.slots["a"].status = "busy";
      state.slots["a"].assignedRepo = "o/r";
      state.slots["a"].assignedIssue = 4;
      state.queue.push_back({comment(9, "/claude q"), "q"});
      return state;
    }
    bool save(const DispatcherState& state) override {
      // A save may come from another thread than the one reading the list, so the test takes the
      // same lock before it looks at saved.
      std::lock_guard lock(mu);
      saved.push_back(state);
      return true;
    }
    std::mutex mu;
    std::vector<DispatcherState> saved;
  };
  network->addSlot("http://a", "a");
  network->addSlot("http://b", "b");
  auto recording = std::make_unique<Recording>();
  // Taken before the pointer is moved into the config. The store then belongs to the dispatcher,
  // so the reference is good only while d lives.
  Recording& store = *recording;
  DispatcherConfig config =
      configFor({{"a", "http://a", "", ""}, {"b", "http://b", "", ""}}, stateFile);
  config.seams.store = std::move(recording);
  auto d = make(std::move(config));
  d->load();
  std::optional<SlotState> whenDelivered;
  // Runs while the delivery is under way, so the last saved state is the one written before slot b
  // heard of the work.
  network->on("http://b/wakeup", [&](const net::HttpRequest&) {
    std::lock_guard lock(store.mu);
    whenDelivered = store.saved.back().slots.at("b");
    return net::HttpResponse{200, {}, ""};
  });
  wakeup(*d, comment(5, "/claude five"));  // a is busy with 4: b

  // Fails if the handler did not run at all, before the optional is read.
  ASSERT_TRUE(whenDelivered);
  EXPECT_EQ(whenDelivered->assignedIssue, 5);
  EXPECT_TRUE(whenDelivered->deliveryPending);
  // Declared after d, so the lock is released before the dispatcher and its store are destroyed.
  std::lock_guard lock(store.mu);
  const DispatcherState& last = store.saved.back();
  EXPECT_EQ(last.slots.at("a").assignedIssue, 4);
  // A later save cleared the mark once the slot had answered 200. Issue 9 still waits, since a and
  // b are both busy.
  EXPECT_FALSE(last.slots.at("b").deliveryPending);
  ASSERT_EQ(last.queue.size(), 1u);
  EXPECT_EQ(last.queue.front().evt.issue, 9);
  EXPECT_FALSE(std::filesystem::exists(stateFile));  // the file is not the store
}

// The pause lives beside the state file ("<file>.settings", owner-only), never in it: the state
// file's bytes are what they were, and a dispatcher started on the same file is paused too.
TEST_F(StateFileTest, ThePauseIsKeptBesideTheStateFileAndSurvivesARestart) {
  network->addSlot("http://a", "a");
  const std::string settings = stateFile + ".settings";
  {
    // The inner block ends this dispatcher before the next one opens the same files, which is what
    // makes it a restart.
    auto d = make({{"a", "http://a", "", ""}}, stateFile);
    d->load();
    // Makes the state file exist, so there are bytes to compare before and after the pause.
    call(*d, "POST", "/slot/free", R"({"slot":"a"})");
    d->waitForDrains();
    const std::string state = readText(stateFile);
    const Reply paused = post(*d, "/pause", R"({"reason":"quota"})");
    EXPECT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(parseJson(paused.body)["saved"], true);
    EXPECT_EQ(readText(stateFile), state);
    EXPECT_EQ(
        readText(settings),
        R"({"paused":true,"pause_reason":"quota","paused_at":"2024-05-01T10:00:00.5+02:00"})");
    // The mask leaves out bits beyond the permissions proper; what remains must be read and write
    // for the owner alone.
    EXPECT_EQ(std::filesystem::status(settings).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  clearLogs();
  auto again = make({{"a", "http://a", "", ""}}, stateFile);
  again->load();
  EXPECT_EQ(logs(),
            std::vector<std::string>{
                "dispatcher: load: routing is paused since 2024-05-01T10:00:00.5+02:00 "
                "(quota) — new requests wait in the queue until `vorna dispatcher resume`"});
  // Slot a is free and answers, so only the pause can keep this request waiting, even through an
  // explicit drain.
  wakeup(*again, comment(5, "/claude five"));
  drain(*again);
  EXPECT_EQ(again->queueSnapshot().size(), 1u);
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").size(), 0u);
  EXPECT_TRUE(again->statusView().paused);
  EXPECT_EQ(post(*again, "/resume", "").status, 200);
  again->waitForDrains();
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").size(), 1u);
  // Resuming rewrites the settings instead of deleting them, and the cleared time is null rather
  // than the year 1 text used for slots.
  EXPECT_EQ(readText(settings), R"({"paused":false,"pause_reason":"","paused_at":null})");

  // A settings file that cannot be read is moved aside, and routing is not paused.
  std::ofstream(settings) << "{oops";
  clearLogs();
  auto broken = make({{"a", "http://a", "", ""}}, stateFile);
  broken->load();
  ASSERT_FALSE(logs().empty());
  EXPECT_TRUE(logs()[0].starts_with("dispatcher: load: settings unmarshal failed: ")) << logs()[0];
  EXPECT_NE(logs()[0].find("; moved it aside to " + settings + ".corrupt-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(settings));
  EXPECT_FALSE(broken->statusView().paused);
}

// A waiting request read back at start keeps its requester, and counts for it; the work of a
// slot read back busy names none (the file does not keep it) and counts for nobody.
TEST_F(StateFileTest, RestoredRequestsCountForTheirRequestersRestoredWorkForNobody) {
  network->addSlot("http://a", "a");
  network->addSlot("http://b", "b");
  network->addSlot("http://c", "c");
  write(R"({"slots":{"a":{"status":"busy","assigned_issue":1,"assigned_repo":"o/r"}},)"
        R"("queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":2,"user":"ann"},)"
        R"("intent":"two"}]})");
  DispatcherConfig config = configFor(
      {{"a", "http://a", "", ""}, {"b", "http://b", "", ""}, {"c", "http://c", "", ""}}, stateFile);
  // With a limit of 1, ann's restored issue 2 already uses up her share, so her issue 3 is refused
  // although b and c are free.
  config.maxPerRequester = 1;
  auto d = make(std::move(config));
  d->load();
  wakeup(*d, comment(3, "/claude three", "ann"));
  // Issue 1 is running in slot a, so this goes there and does not count for bob. If it did, his
  // issue 4 would be refused next.
  wakeup(*d, comment(1, "/claude one, from elsewhere", "bob"));  // a follow-up: not new
  wakeup(*d, comment(4, "/claude four", "bob"));
  EXPECT_EQ(network->bodiesTo("http://b/wakeup").size(), 1u);  // bob's four
  EXPECT_TRUE(network->bodiesTo("http://c/wakeup").empty());
  EXPECT_EQ(network->bodiesTo("http://a/wakeup").size(), 1u);  // the follow-up
  const std::vector<std::string> lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "dispatcher: refused issue=3 repo=o/r: user \"ann\" already has 1 request "
                      "running or queued (at most 1 per requester)"),
            lines.end());
}

// A task deadline counts from the assignment the state file keeps; one saved ahead of the
// clock (the clock was set back since) counts from when the check first sees it, as the time
// left shown says, instead of holding the slot until the clock is there again.
TEST_F(StateFileTest, ATaskAssignedAheadOfTheClockRunsOutOnItsLimitFromNow) {
  network->addSlot("http://a", "a");
  write(R"({"slots":{"a":{"status":"busy","assigned_issue":1,"assigned_repo":"o/r",)"
        R"("assigned_at":"2024-05-01T10:00:00Z"}}})");  // the clock reads 08:00 UTC
  DispatcherConfig config = configFor({{"a", "http://a", "", ""}}, stateFile);
  config.taskDeadline = std::chrono::seconds(60);
  auto d = make(std::move(config));
  d->load();
  d->checkDeadlines();
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "busy");
  // Counting from the saved time would show about two hours more. The first check makes its own
  // moment the start, so the full 60 seconds are left.
  EXPECT_EQ(d->statusView().slots.at(0).remainingSeconds, 60);
  // One second past the limit. The clock is still well before the saved assignment, so the slot
  // can be freed only by the new start.
  now.at += std::chrono::seconds(61);
  d->checkDeadlines();
  EXPECT_EQ(d->slotsSnapshot().at("a").status, "free");
  // Running out also tells the slot to stop, naming the issue and repository it was assigned.
  EXPECT_EQ(network->bodiesTo("http://a/wakeup"),
            std::vector<std::string>{R"({"event":"stop","issue":1,"repo":"o/r"})"});
}

}  // namespace
}  // namespace vorna::dispatcher::testing
