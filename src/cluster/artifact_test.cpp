/*
 * Runs the artifact save against a temporary folder that stands in for the mount, with a fake
 * clock, environment, input and output. A plain folder executes no statement, so tests that need a
 * successful save create the artifacts folder themselves, and tests of table creation expect the
 * save to fail afterwards. Results are read back from the folder tree: the row folder gives the id
 * and its files give the columns. The random part of an id is matched by pattern, the rest of it
 * exactly.
 */
#include "cluster/artifact.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "support/fakes.h"
#include "support/sandbox.h"
#include "support/test_util.h"

namespace vorna::cluster {
namespace {

using testing::errorOf;
using testing::Sandbox;
using testing::TestDeps;
namespace fs = std::filesystem;

// The full set of column files; its size is what the fallback test compares a row against.
constexpr const char* kColumns[] = {"slot.txt",    "session_id.txt", "type.txt", "title.txt",
                                    "content.txt", "created_at.txt", "tags.txt"};

// 2026-01-01T00:00:00.250Z
const std::chrono::system_clock::time_point kNow =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600250));

// The single row below mount/artifacts: its id and its column files.
std::pair<std::string, std::map<std::string, std::string>> onlyRow(const Sandbox& box,
                                                                   const fs::path& mount) {
  std::vector<fs::path> rows;
  for (const auto& entry : fs::directory_iterator(mount / "artifacts")) rows.push_back(entry);
  // An EXPECT failure does not end the test, so the empty case must return before rows[0] is used.
  EXPECT_EQ(rows.size(), 1u);
  if (rows.empty()) return {};
  std::map<std::string, std::string> columns;
  for (const auto& entry : fs::directory_iterator(rows[0])) {
    columns[entry.path().filename().string()] = box.readFile(entry.path());
    // The comparison is for exactly 0644; masking with perms::all leaves special bits such as
    // set-group-id out of it.
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
  }
  return {rows[0].filename().string(), columns};
}

TEST(ArtifactTest, TheTableStatementHasOneAlignedColumnPerLine) {
  // The text is repeated in full on purpose: a change to a column, a default or the spacing must
  // be made in both places.
  const std::string_view s = kArtifactsTableStatement;
  EXPECT_EQ(s,
            "\nCREATE TABLE IF NOT EXISTS artifacts (\n"
            "    id         TEXT PRIMARY KEY,\n"
            "    slot       TEXT NOT NULL DEFAULT '',\n"
            "    session_id TEXT NOT NULL DEFAULT '',\n"
            "    type       TEXT NOT NULL DEFAULT 'note',\n"
            "    title      TEXT NOT NULL DEFAULT '',\n"
            "    content    TEXT NOT NULL DEFAULT '',\n"
            "    created_at TEXT NOT NULL DEFAULT '',\n"
            "    tags       TEXT NOT NULL DEFAULT ''\n"
            ")");
}

TEST(ArtifactTest, IdentifiersAreMillisecondsAndSixHexDigits) {
  EXPECT_EQ(artifactId(kNow, 0), "1767225600250-000000");
  EXPECT_EQ(artifactId(kNow, 0xabc), "1767225600250-000abc");
  EXPECT_EQ(artifactId(kNow, 0xFFFFFF), "1767225600250-ffffff");
  // 0x1000001 is one more than 2^24, so only its low 24 bits survive and the suffix is 000001.
  EXPECT_EQ(artifactId(kNow, 0x1000001), "1767225600250-000001");
}

TEST(ArtifactTest, SaveCreatesTheTableOnFirstUseAndWritesAllSevenColumns) {
  Sandbox box;
  const fs::path mount = box.makeDir("pondra");
  // Carries a carriage return, an inner blank line and several final newlines, to show that only
  // the final newlines are removed.
  TestDeps t("line one\r\n\nline three\n\n\n");
  // The fake clock starts at 1767225600000, a whole second. The extra 250 ms must show up in the
  // id but not in created_at.
  t.clock.advance(std::chrono::milliseconds(250));  // to kNow
  // The session value has blanks around it and must reach its column untrimmed.
  t.slot.vars = {{"VORNA_SLOT", "slot-3"}, {"CLAUDE_SESSION_ID", " sess-1 "}};
  // The table folder is there, as a committed statement would have made it.
  box.makeDir("pondra/artifacts");
  // "report" is not among the types named in the flag's help, yet it must be stored unchanged.
  runArtifactSave({.title = "Flaky <tests>",
                   .type = "report",
                   .tags = "ci, flaky",
                   .pondraMount = mount.string()},
                  t.deps());
  EXPECT_FALSE(fs::exists(mount / ".create"));  // the table was there: nothing under .create

  const auto [id, columns] = onlyRow(box, mount);
  EXPECT_TRUE(RE2::FullMatch(id, "1767225600250-[0-9a-f]{6}")) << id;
  EXPECT_EQ(t.out.str(), "artifact " + id + " saved\n");
  EXPECT_EQ(columns, (std::map<std::string, std::string>{
                         {"slot.txt", "slot-3"},
                         {"session_id.txt", " sess-1 "},
                         {"type.txt", "report"},
                         {"title.txt", "Flaky <tests>"},
                         {"content.txt", "line one\r\n\nline three"},
                         {"created_at.txt", "2026-01-01T00:00:00Z"},
                         {"tags.txt", "ci, flaky"},
                     }));
  EXPECT_EQ(fs::status(mount / "artifacts" / id).permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
}

TEST(ArtifactTest, SlotAndSessionFallBackInOrder) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string slotFlag, sessionFlag, slot, session;
  };
  // In turn: nothing set; a blank VORNA_SLOT, which counts as unset, followed by a SLOT_NAME that
  // gets trimmed; both variables set, where VORNA_SLOT wins; and flags, which beat the
  // environment.
  const Case cases[] = {
      {{}, "", "", "unknown", ""},
      {{{"VORNA_SLOT", "  "}, {"SLOT_NAME", " slot-2\n"}}, "", "", "slot-2", ""},
      {{{"VORNA_SLOT", "a"}, {"SLOT_NAME", "b"}, {"CLAUDE_SESSION_ID", "s"}}, "", "", "a", "s"},
      {{{"VORNA_SLOT", "a"}, {"CLAUDE_SESSION_ID", "s"}}, "flag", "sf", "flag", "sf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    // A new sandbox per case keeps the rows apart, since onlyRow expects exactly one.
    Sandbox box;
    box.makeDir("pondra/artifacts");
    TestDeps t;
    t.slot.vars = c.vars;
    runArtifactSave({.title = "t",
                     .slot = c.slotFlag,
                     .session = c.sessionFlag,
                     .pondraMount = box.path("pondra").string()},
                    t.deps());
    const auto [id, columns] = onlyRow(box, box.path("pondra"));
    EXPECT_EQ(columns.at("slot.txt"), c.slot);
    EXPECT_EQ(columns.at("session_id.txt"), c.session);
    // The columns without a value are still written, as empty files, so a row has all seven.
    EXPECT_EQ(columns.at("content.txt"), "");
    EXPECT_EQ(columns.at("tags.txt"), "");
    EXPECT_EQ(columns.at("type.txt"), "note");
    EXPECT_EQ(columns.size(), std::size(kColumns));
  }
}

TEST(ArtifactTest, AMissingTableIsCreatedThroughTheCreateFolder) {
  Sandbox box;
  const fs::path mount = box.makeDir("pondra");
  TestDeps t("content");
  // A plain folder runs no statement, so the table does not appear and the row fails.
  const std::string error =
      errorOf([&] { runArtifactSave({.title = "t", .pondraMount = mount.string()}, t.deps()); });
  // The mount path is quoted because it may contain characters with a meaning in a regular
  // expression. The clock was not advanced, so the id starts with 1767225600000.
  EXPECT_TRUE(
      RE2::FullMatch(error, "creating artifact row: mkdir " + RE2::QuoteMeta(mount.string()) +
                                "/artifacts/1767225600000-[0-9a-f]{6}: no such file or directory"))
      << error;
  // The creation files remain after the failed save, which shows that both were written before the
  // row was tried.
  EXPECT_EQ(box.readFile(mount / ".create/artifacts/sql"), kArtifactsTableStatement);
  EXPECT_EQ(box.readFile(mount / ".create/artifacts/.commit"), "");
  EXPECT_EQ(fs::status(mount / ".create").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::status(mount / ".create/artifacts/sql").permissions() & fs::perms::all,
            static_cast<fs::perms>(0644));
  // A failed save must not print a confirmation.
  EXPECT_EQ(t.out.str(), "");
}

TEST(ArtifactTest, TableCreationFailuresNameTheStep) {
  struct Case {
    std::string inTheWay;  // a file or folder that blocks the step
    bool folder;
    std::string error;  // after the mount path
  };
  // Each case blocks one step: a file where a folder is needed, or a folder where a file must be
  // written. The "@" stands for the mount path, which is known only at run time.
  const Case cases[] = {
      {".create", false, "mkdir .create/artifacts: mkdir @/.create: not a directory"},
      {".create/artifacts/sql", true, "writing DDL: open @/.create/artifacts/sql: is a directory"},
      {".create/artifacts/.commit", true,
       "committing DDL: open @/.create/artifacts/.commit: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inTheWay);
    Sandbox box;
    const fs::path mount = box.makeDir("pondra");
    if (c.folder) {
      // The parent folders come into being too, so the steps before the blocked one succeed and
      // the error names the intended step.
      box.makeDir(mount / c.inTheWay);
    } else {
      box.writeFile(mount / c.inTheWay, "");
    }
    TestDeps t;
    std::string want = c.error;
    want.replace(want.find('@'), 1, mount.string());
    EXPECT_EQ(
        errorOf([&] { runArtifactSave({.title = "t", .pondraMount = mount.string()}, t.deps()); }),
        want);
    // The save must stop at the failed step and not go on to create a row.
    EXPECT_FALSE(fs::exists(mount / "artifacts"));
  }
}

}  // namespace
}  // namespace vorna::cluster
