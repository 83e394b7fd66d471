#include "dispatcher/trigger_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vorna::dispatcher {
namespace {

using vorna::testing::TempDir;

std::string readAllText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void appendText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class TriggerJournalTest : public ::testing::Test {
 protected:
  TriggerJournal open(TriggerJournal::Mode mode = TriggerJournal::Mode::kReadWrite,
                      TriggerJournal::Bound bound = {}) {
    return TriggerJournal(
        path, [this] { return now; }, [this](const std::string& line) { logs.push_back(line); },
        mode, bound);
  }

  TriggerRecord taken(const std::string& key, int64_t issue, const std::string& text) {
    TriggerRecord r;
    r.key = key;
    r.source = TriggerSource::kRelay;
    r.received = now;
    r.event.event = "issue_comment";
    r.event.repo = "o/r";
    r.event.issue = issue;
    r.event.user = "ann";
    r.event.comment = text;
    return r;
  }

  static TriggerRecord finished(TriggerRecord r, const std::string& slot) {
    r.finished = true;
    r.decided = r.received;
    r.decision = "assigned";
    r.reason = "assigned: o/r#" + std::to_string(r.event.issue) + " to " + slot;
    r.slot = slot;
    return r;
  }

  static std::vector<std::string> keys(const std::vector<TriggerRecord>& records) {
    std::vector<std::string> out;
    for (const TriggerRecord& r : records) out.push_back(r.key);
    return out;
  }

  TempDir dir;
  std::string path = dir.file("state.json.journal");
  Timestamp now = parseRfc3339("2024-05-01T10:00:00.25+02:00");
  std::vector<std::string> logs;
};

// Everything kept comes back from the file as it went in, texts of any bytes included, and a
// key once recorded stays taken across a reopen.
TEST_F(TriggerJournalTest, WhatItKeepsComesBackAfterAReopen) {
  const std::string hostile = std::string("/claude fix\n{\"t\":\"taken\"}\r\n\u2028<&>\"\\") +
                              std::string(1, '\0') + "\x7f \xc3\xa9 end";
  TriggerRecord one = taken("comment:17", 42, hostile);
  one.event.title = "line\nbreak";
  TriggerRecord two = taken("local:1-1", 43, "/claude second");
  two.source = TriggerSource::kChat;
  DecisionRecord decision{now, "queued", "queued: all 2 slots busy; \"o/r#43\"\nwaits", "o/r", 43};
  {
    TriggerJournal journal = open();
    EXPECT_TRUE(journal.recordTrigger(one));
    EXPECT_FALSE(journal.recordTrigger(one));
    EXPECT_TRUE(journal.recordTrigger(two));
    journal.finishTrigger(finished(one, "a"));
    journal.finishTrigger(finished(taken("comment:99", 1, "never taken"), "b"));  // ignored
    journal.setReconcileCursor("o/r", now);
    journal.recordDecision(decision);
    journal.recordWaiting("o/r", 43, now);
    journal.recordWaiting("o/r", 44, now);
    journal.recordWaiting("o/r", 44, std::nullopt);
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // One line per record; no text of a record can start a line of its own.
  const std::string text = readAllText(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);

  TriggerJournal again = open();
  EXPECT_FALSE(again.recordTrigger(taken("comment:17", 42, "an edit of the comment")));
  const std::vector<TriggerRecord> all = again.triggers({});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], finished(one, "a"));
  EXPECT_EQ(all[1], two);
  EXPECT_EQ(keys(again.unfinishedTriggers()), std::vector<std::string>{"local:1-1"});
  EXPECT_EQ(again.findTrigger("comment:17"), finished(one, "a"));
  EXPECT_EQ(again.findTrigger("comment:18"), std::nullopt);
  EXPECT_EQ(again.reconcileCursor("o/r"), now);
  EXPECT_EQ(again.reconcileCursor("o/other"), std::nullopt);
  EXPECT_EQ(again.recentDecisions(10), std::vector<DecisionRecord>{decision});
  EXPECT_EQ(again.waitingTimes(),
            (std::map<std::pair<std::string, int64_t>, Timestamp>{{{"o/r", 43}, now}}));
  EXPECT_TRUE(logs.empty());
}

// A released key is taken again, and both records stay, also across a reopen and a rewrite.
TEST_F(TriggerJournalTest, AReleasedKeyIsTakenAgainAndBothRecordsStay) {
  {
    TriggerJournal journal = open();
    TriggerRecord fake = taken("comment:7", 1, "/claude fake");
    journal.recordTrigger(fake);
    journal.releaseTrigger("comment:7");  // not finished: still holds its key
    EXPECT_FALSE(journal.recordTrigger(fake));
    journal.finishTrigger(finished(fake, ""));
    journal.releaseTrigger("comment:7");
    EXPECT_EQ(journal.findTrigger("comment:7"), std::nullopt);
    EXPECT_TRUE(journal.recordTrigger(taken("comment:7", 1, "/claude real")));
    EXPECT_FALSE(journal.recordTrigger(taken("comment:7", 1, "/claude real")));
  }
  const auto check = [&](TriggerJournal& journal) {
    std::vector<TriggerRecord> all;
    for (const TriggerRecord& r : journal.triggers({})) {
      if (r.key == "comment:7") all.push_back(r);
    }
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].event.comment, "/claude fake");
    EXPECT_EQ(all[1].event.comment, "/claude real");
    EXPECT_EQ(journal.findTrigger("comment:7")->event.comment, "/claude real");
    EXPECT_FALSE(journal.recordTrigger(taken("comment:7", 1, "/claude again")));
  };
  TriggerJournal reopened = open();
  check(reopened);
  // A torn tail makes the next append rewrite the file from what it keeps.
  appendText(path, "{\"t\"");
  {
    TriggerJournal journal = open();
    journal.recordTrigger(taken("comment:8", 2, "/claude other"));
  }
  TriggerJournal rewritten = open();
  check(rewritten);
}

TEST_F(TriggerJournalTest, QueriesMatchEveryGivenMemberAndKeepTheNewest) {
  TriggerJournal journal = open();
  const Timestamp start = now;
  for (int i = 1; i <= 4; ++i) {
    TriggerRecord r = taken("k" + std::to_string(i), i % 2 == 0 ? 2 : 1, "/claude go");
    if (i == 3) r.event.user = "bob";
    r.received.at = start.at + std::chrono::seconds(i);
    journal.recordTrigger(r);
  }
  TriggerQuery query;
  EXPECT_EQ(keys(journal.triggers(query)), (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  query.issue = 1;
  EXPECT_EQ(keys(journal.triggers(query)), (std::vector<std::string>{"k1", "k3"}));
  query.user = "ann";
  EXPECT_EQ(keys(journal.triggers(query)), (std::vector<std::string>{"k1"}));
  query = {};
  query.since = Timestamp{start.at + std::chrono::seconds(2), 0};
  query.until = Timestamp{start.at + std::chrono::seconds(3), 0};
  EXPECT_EQ(keys(journal.triggers(query)), (std::vector<std::string>{"k2", "k3"}));
  query = {};
  query.limit = 2;
  query.comment = "/claude go";
  query.repo = "o/r";
  EXPECT_EQ(keys(journal.triggers(query)), (std::vector<std::string>{"k3", "k4"}));
  query.comment = "/claude other";
  EXPECT_TRUE(journal.triggers(query).empty());
}

// Finished triggers beyond the count or the age go, oldest first, in memory and in the file,
// which is rewritten before it grows past twice what it keeps; a trigger not finished stays.
TEST_F(TriggerJournalTest, KeepsItsBoundAndNeverDropsATriggerNotFinished) {
  TriggerJournal::Bound bound;
  bound.triggers = 3;
  bound.age = std::chrono::hours(1);
  bound.slackBytes = 64 << 10;
  {
    TriggerJournal journal = open(TriggerJournal::Mode::kReadWrite, bound);
    journal.recordTrigger(taken("cut-short", 1, "/claude a"));
    for (int i = 0; i < 40; ++i) {
      TriggerRecord r = taken("k" + std::to_string(i), 2, "/claude b");
      journal.recordTrigger(r);
      journal.finishTrigger(finished(r, "a"));
      for (int d = 0; d < 10; ++d) journal.recordDecision({now, "x", "y", "o/r", d});
    }
    EXPECT_EQ(keys(journal.triggers({})), (std::vector<std::string>{"cut-short", "k38", "k39"}));
  }
  TriggerJournal again = open(TriggerJournal::Mode::kReadWrite, bound);
  EXPECT_EQ(keys(again.triggers({})), (std::vector<std::string>{"cut-short", "k38", "k39"}));
  EXPECT_EQ(again.recentDecisions(1000).size(), DecisionLog::kCapacity);

  now.at += std::chrono::hours(2);
  TriggerRecord fresh = taken("fresh", 3, "/claude c");
  again.recordTrigger(fresh);
  EXPECT_EQ(keys(again.triggers({})), (std::vector<std::string>{"cut-short", "fresh"}));
  // A key no longer kept is taken again.
  EXPECT_TRUE(again.recordTrigger(taken("k39", 2, "/claude b")));
}

TEST_F(TriggerJournalTest, FileSizeStaysWithinTwiceWhatItKeeps) {
  TriggerJournal::Bound bound;
  bound.triggers = 5;
  bound.slackBytes = 0;
  TriggerJournal journal = open(TriggerJournal::Mode::kReadWrite, bound);
  std::size_t largest = 0;
  for (int i = 0; i < 200; ++i) {
    TriggerRecord r = taken("k" + std::to_string(i), i, std::string(500, 'x'));
    journal.recordTrigger(r);
    journal.finishTrigger(finished(r, "a"));
    largest = std::max<std::size_t>(largest, std::filesystem::file_size(path));
  }
  // Five triggers of about 0.8 KB (both lines): the file never reaches 20 of them.
  EXPECT_LT(largest, 14000u);
  EXPECT_GT(largest, 4000u);
}

// A write cut short leaves a torn last line: dropped, and the file is rewritten before the
// next line, so nothing is glued to it. Any other unreadable line makes the file unusable: it
// is moved aside and a fresh journal starts.
TEST_F(TriggerJournalTest, ATornLastLineIsDroppedAndACorruptFileMovedAside) {
  {
    TriggerJournal journal = open();
    journal.recordTrigger(taken("comment:1", 1, "/claude a"));
  }
  appendText(path, R"({"t":"taken","key":"comment:2","source":"rel)");
  {
    TriggerJournal journal = open();
    EXPECT_EQ(keys(journal.triggers({})), std::vector<std::string>{"comment:1"});
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("dispatcher: journal: dropped a torn last line of " + path),
              std::string::npos)
        << logs[0];
    EXPECT_TRUE(journal.recordTrigger(taken("comment:2", 2, "/claude b")));
  }
  {
    TriggerJournal journal = open();
    EXPECT_EQ(keys(journal.triggers({})), (std::vector<std::string>{"comment:1", "comment:2"}));
    EXPECT_EQ(logs.size(), 1u);
  }

  // A whole last line without its newline is read, and the file is rewritten before the next.
  const std::string whole = readAllText(path);
  std::filesystem::resize_file(path, whole.size() - 1);
  {
    TriggerJournal journal = open();
    EXPECT_EQ(journal.triggers({}).size(), 2u);
    journal.recordTrigger(taken("comment:3", 3, "/claude c"));
  }
  EXPECT_EQ(open().triggers({}).size(), 3u);

  logs.clear();
  const std::string text = readAllText(path);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "not json\n" << text;
  }
  TriggerJournal journal = open();
  EXPECT_TRUE(journal.triggers({}).empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("dispatcher: journal: line 1 of " + path + " cannot be read"),
            std::string::npos)
      << logs[0];
  EXPECT_NE(logs[0].find("; moved it aside to " + path + ".corrupt-"), std::string::npos);
  EXPECT_TRUE(journal.recordTrigger(taken("comment:1", 1, "/claude a")));
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().starts_with("state.json.journal.corrupt-")) {
      ++aside;
      EXPECT_EQ(readAllText(entry.path().string()), "not json\n" + text);
    }
  }
  EXPECT_EQ(aside, 1);
}

// Of triggers with the same key taken at the same time (the relay's two deliveries racing), one
// is recorded.
TEST_F(TriggerJournalTest, OfTwoTakenAtOnceOneIsRecorded) {
  TriggerJournal journal = open();
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (journal.recordTrigger(taken("comment:" + std::to_string(k), i, "/claude x"))) {
          ++recorded;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 20);
  EXPECT_EQ(open().triggers({}).size(), 20u);
}

// Beside a running dispatcher: reads, skips what it cannot read, and writes nothing.
TEST_F(TriggerJournalTest, ReadOnlyWritesNothing) {
  {
    TriggerJournal journal = open();
    journal.recordTrigger(taken("comment:1", 1, "/claude a"));
  }
  appendText(path,
             "garbage\n{\"t\":\"taken\",\"key\":\"comment:2\",\"source\":\"chat\",\"received\":"
             "\"2024-05-01T10:00:01+02:00\"}\n{\"t");
  const std::string before = readAllText(path);
  TriggerJournal reader = open(TriggerJournal::Mode::kReadOnly);
  EXPECT_EQ(keys(reader.triggers({})), (std::vector<std::string>{"comment:1", "comment:2"}));
  EXPECT_TRUE(reader.recordTrigger(taken("comment:3", 3, "/claude c")));
  reader.recordDecision({now, "x", "y", "", 0});
  EXPECT_EQ(readAllText(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
  // The line being written beside it is no fault.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("skipped line 2 of " + path), std::string::npos) << logs[0];
}

}  // namespace
}  // namespace vorna::dispatcher
