/*
 * Exercises the listing of CI runs and tasks and the printing of task logs, with scripted HTTP
 * answers and processes in place of a forge, kubectl and zstd. The first tests call the formatting
 * and path helpers directly; the fixture's tests go through runCiLogs and mostly compare output,
 * errors, URLs and command lines literally. Answers have to be registered before the call. Tests
 * that loop over runCiLogs cases build a TestDeps per row, so that recorded requests and output do
 * not carry over.
 */
#include "forge/ci_logs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "forge/ci_test_support.h"
#include "net/http_header.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::forge {
namespace {

using namespace forge::testing;
using vorna::testing::errorOf;
using vorna::testing::processFailure;
using vorna::testing::processOutput;
using vorna::testing::TestDeps;

const std::string kMainRuns = kApi + "actions/runs?ref=refs%2Fheads%2Fmain&limit=20";
const std::string kRunsHeader = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                                std::string(100, '-') + "\n";
const std::string kRunsHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
// 1326 = 5 * 256 + 46, and 46 is 2e in hex, which gives the folder.
const std::string kLogPath = "/data/gitea/actions_log/o/n/2e/1326.log.zst";

// Holds fakes with a token already in place, since runCiLogs refuses to work without one. Loops
// over cases build their own TestDeps and set the token again.
class CiLogsTest : public ::testing::Test {
 protected:
  CiLogsTest() { t_.slot.vars["FORGEJO_TOKEN"] = "tok"; }

  CiLogsOptions options() const {
    CiLogsOptions opts;
    opts.host = kHost;
    opts.repo = kRepo;
    return opts;
  }

  TestDeps t_;
};

TEST(WorkflowRunDurationTest, ItShowsWholeSecondsInTheLargestUnitsAndADashWhenUnknown) {
  struct Case {
    std::string created, updated, shown;
  };
  // Hours are the largest unit, so two days read 48h00m00s. Equal times and a step back of a whole
  // minute give a dash, yet the -0.4 s row gives 0s. In the last row 12:00 at +02:00 is 10:00 UTC,
  // which leaves five seconds.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:42Z", "42s"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:03:07Z", "3m07s"},
      {"2024-05-01T10:00:00Z", "2024-05-01T11:05:09Z", "1h05m09s"},
      {"2024-05-01T10:00:00Z", "2024-05-03T10:00:00Z", "48h00m00s"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z", "-"},  // not started yet
      {"2024-05-01T10:00:00Z", "2024-05-01T09:59:00Z", "-"},
      {"2024-05-01T10:00:00Z", "", "-"},
      {"", "2024-05-01T10:00:00Z", "-"},
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.5Z", "1s"},  // halves round up
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.4Z", "0s"},
      {"2024-05-01T10:00:00.4Z", "2024-05-01T10:00:00Z", "0s"},  // rounds to zero, not below
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:05Z", "5s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created + " .. " + c.updated);
    WorkflowRun run;
    if (!c.created.empty()) run.created = parseRfc3339(c.created);
    if (!c.updated.empty()) run.updated = parseRfc3339(c.updated);
    EXPECT_EQ(run.duration(), c.shown);
  }
}

// Only ref and title are cut, to 14 and 40 characters with the ellipsis counted in. A long index
// or status is printed whole and pushes the rest of its row to the right.
TEST(PrintRunsTest, ColumnsArePaddedInCharactersAndLongRefsAndTitlesAreCutAtCharacterBounds) {
  const std::string title41 = std::string(41, 't');
  // "é" is two bytes: at byte 13 (ref) or 39 (title) it would be split, so the cut comes
  // before it.
  const std::string refSplit = std::string(12, 'r') + "\xc3\xa9xyz";
  // The literal is in two pieces because a hex escape takes every hex digit that follows: joined,
  // the 'e' of "end" would become part of the escape.
  const std::string titleSplit = std::string(38, 't') + "\xc3\xa9" + "end";
  // Leaves created and updated unset, so the duration column shows a dash; only runs[0] gets times
  // further down, and they are 3m07s apart.
  auto run = [](int64_t index, std::string status, std::string ref, std::string title) {
    WorkflowRun r;
    r.indexInRepo = index;
    r.status = std::move(status);
    r.prettyRef = std::move(ref);
    r.title = std::move(title);
    r.event = "push";
    return r;
  };
  // The accented status is padded by characters, not bytes: 4 characters and 9 spaces. In the last
  // run control characters have to come out as visible escapes, and its ref is padded by the
  // escaped length of 11.
  std::vector<WorkflowRun> runs = {
      run(862, "success", "main", "Fix"),
      run(7, "failure", "feature/very-long-name", title41),
      run(8, "\xc3\xa9tat", refSplit, titleSplit),
      run(1234567, "waiting-for-approval", "#42", std::string(40, 'x')),
      run(9, "success", "main\x1b[2J", "set title\x1b]0;owned\x07\xe2\x80\xae"),
  };
  runs[0].created = parseRfc3339("2024-05-01T10:00:00Z");
  runs[0].updated = parseRfc3339("2024-05-01T10:03:07Z");
  EXPECT_EQ(printRuns(runs),
            kRunsHeader +
                "862    success      3m07s     main           push       Fix\n"
                "7      failure      -         feature/very-\u2026 push       " +
                std::string(39, 't') + "\u2026\n" +
                "8      \xc3\xa9tat         -         rrrrrrrrrrrr\u2026  push       " +
                std::string(38, 't') + "\u2026\n" +
                "1234567 waiting-for-approval -         #42            push       " +
                std::string(40, 'x') + "\n" +
                "9      success      -         main\\x1b[2J    push       "
                "set title\\x1b]0;owned\\x07\\u202e\n");
}

TEST(PrintTaskListTest, ItListsIdStatusAndName) {
  EXPECT_EQ(printTaskList({{1326, "build", 862, "main", "success", ""},
                           {123456789, "lint", 862, "main", "in-progress-long", ""}}),
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                "\n"
                "1326     success      build\n"
                "123456789 in-progress-long lint\n");
}

TEST(TaskLogPathTest, TheFolderIsTheTaskIdModulo256InTwoLowerCaseHexDigits) {
  const TaskLogSource source{"dev", "forgejo", "forgejo", "/data/gitea/actions_log", "o/n"};
  EXPECT_EQ(taskLogPath(source, 1326), kLogPath);
  // 5 needs the leading zero, and 256 wraps round to 00. The file name keeps the full id, so ids
  // that share a folder stay apart.
  EXPECT_EQ(taskLogPath(source, 5), "/data/gitea/actions_log/o/n/05/5.log.zst");
  EXPECT_EQ(taskLogPath(source, 256), "/data/gitea/actions_log/o/n/00/256.log.zst");
  EXPECT_EQ(taskLogPath(source, 255), "/data/gitea/actions_log/o/n/ff/255.log.zst");
}

// Each row gives the flags, the URLs expected in order and the exact output. With --pr the head
// branch is looked up first unless --branch names one, and --task without --logs changes nothing.
TEST_F(CiLogsTest, EachFormListsWhatItShouldFromTheRequestsItShould) {
  struct Case {
    const char* name;
    int pr = 0;
    std::string branch;
    int64_t task = 0;
    std::vector<std::string> urls;
    std::string out;
  };
  const std::string runLine = "3      success      42s       main           push       Fix\n";
  // Run 5 is served twice, as feat/x by the branch query and as #42 among the latest runs, but is
  // listed once, with the branch query's ref. Run 7 names #420, which must not pass for #42.
  const std::string prLines =
      "5      success      42s       feat/x         push       Fix\n"
      "6      success      42s       #42            pull_request Fix\n";
  // In "feat/x y" the slash is sent as %2F and the space as +. With --pr and --branch other, the
  // branch has no runs, so only the latest runs naming #42 remain, in the order served: 6, then 5.
  const Case cases[] = {
      {"no flags: main", 0, "", 0, {kMainRuns}, kRunsHeader + runLine + kRunsHint},
      {"--task without --logs: main", 0, "", 1326, {kMainRuns}, kRunsHeader + runLine + kRunsHint},
      {"--branch",
       0,
       "feat/x y",
       0,
       {kApi + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx+y&limit=20"},
       "no runs found\n"},
      {"--pr: its head branch, then the runs naming the PR",
       42,
       "",
       0,
       {kApi + "pulls/42", kApi + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&limit=20",
        kApi + "actions/runs?limit=50"},
       "PR #42 \u2192 branch: feat/x\n\n" + kRunsHeader + prLines + kRunsHint},
      {"--pr with --branch: no PR lookup",
       42,
       "other",
       0,
       {kApi + "actions/runs?ref=refs%2Fheads%2Fother&limit=20", kApi + "actions/runs?limit=50"},
       "PR #42 \u2192 branch: other\n\n" + kRunsHeader +
           "6      success      42s       #42            pull_request Fix\n"
           "5      success      42s       #42            push       Fix\n" +
           kRunsHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    t.http.reply("GET", kMainRuns, 200, runsAnswer({{.id = 30, .index = 3, .ref = "main"}}));
    t.http.reply("GET", kApi + "pulls/42", 200, R"({"number":42,"head":{"ref":"feat/x"}})");
    // The & at the end matters: answers are matched by the start of the URL, and without it this
    // one would also match the query for "feat/x y", which continues with +y.
    t.http.reply("GET", kApi + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&", 200,
                 runsAnswer({{.id = 50, .index = 5, .ref = "feat/x"}}));
    t.http.reply("GET", kApi + "actions/runs?ref=refs%2Fheads%2Ffeat%2Fx+y&", 200, "{}");
    t.http.reply("GET", kApi + "actions/runs?ref=refs%2Fheads%2Fother&", 200,
                 R"({"workflow_runs":null})");
    // The latest runs: one of the branch again, one of another PR, one naming #42.
    t.http.reply("GET", kApi + "actions/runs?limit=50", 200,
                 runsAnswer({{.id = 60, .index = 6, .ref = "#42", .event = "pull_request"},
                             {.id = 50, .index = 5, .ref = "#42"},
                             {.id = 70, .index = 7, .ref = "#420"}}));
    CiLogsOptions opts = options();
    opts.pr = c.pr;
    opts.branch = c.branch;
    opts.task = c.task;
    runCiLogs(opts, t.deps());
    EXPECT_EQ(t.out.str(), c.out);
    EXPECT_EQ(t.err.str(), "");
    EXPECT_EQ(urlsOf(t.http), c.urls);
    for (const auto& sent : t.http.sent()) {
      EXPECT_EQ(sent.timeout, std::nullopt);  // CI requests wait as long as the forge takes
    }
  }
}

TEST_F(CiLogsTest, RequestsCarryTheTokenAndAcceptButNoContentType) {
  t_.http.reply("GET", kMainRuns, 200, runsAnswer({}));
  runCiLogs(options(), t_.deps());
  ASSERT_EQ(t_.http.requests().size(), 1u);
  const net::HttpRequest request = t_.http.requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(net::headerValue(request.headers, "Authorization"), "token tok");
  EXPECT_EQ(net::headerValue(request.headers, "Accept"), "application/json");
  EXPECT_EQ(net::headerValue(request.headers, "Content-Type"), "");
  EXPECT_EQ(request.body, std::nullopt);
}

// The tasks are fetched first and the heading afterwards, by a query of its own, so a failing
// heading query costs only the heading and not the table.
TEST_F(CiLogsTest, ARunShowsItsHeadingTaskTableAndHintAndTheHeadingIsLeftOutWhenTheRunIsNotFound) {
  // Task 1300 belongs to run 861 and must not be listed. Three tasks are fewer than the 50 asked
  // for, so the walk ends after page 1.
  serveTaskPages(t_.http, {{{.id = 1327, .runNumber = 862, .name = "test", .status = "failure"},
                            {.id = 1326, .runNumber = 862},
                            {.id = 1300, .runNumber = 861}}});
  // The answer's id (9) differs from its index (862), so a heading built from the id would show up
  // here as "Run 9".
  t_.http.reply(
      "GET", kApi + "actions/runs?run_number=862&limit=1", 200,
      runsAnswer(
          {{.id = 9, .index = 862, .ref = "#42", .status = "failure", .title = "Retry uploads"}}));
  CiLogsOptions opts = options();
  opts.run = 862;
  const std::string table = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') +
                            "\n1327     failure      test\n1326     success      build\n"
                            "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs "
                            "for one task.\n";
  runCiLogs(opts, t_.deps());
  EXPECT_EQ(t_.out.str(), "Run 862: failure [#42] Retry uploads\n\n" + table);
  EXPECT_EQ(urlsOf(t_.http), (std::vector<std::string>{
                                 kApi + "actions/tasks?limit=50&page=1",
                                 kApi + "actions/runs?run_number=862&limit=1",
                             }));

  // A run the forge does not find, or an error: the heading is left out.
  const std::pair<int, std::string> answers[] = {{200, R"({"workflow_runs":[]})"}, {500, "boom"}};
  for (const auto& [status, body] : answers) {
    SCOPED_TRACE(body);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    serveTaskPages(t.http, {{{.id = 1327, .runNumber = 862, .name = "test", .status = "failure"},
                             {.id = 1326, .runNumber = 862}}});
    t.http.reply("GET", kApi + "actions/runs?run_number=862&limit=1", status, body);
    runCiLogs(opts, t.deps());
    EXPECT_EQ(t.out.str(), table);
  }
}

// The walk reads on while a page is full, its last task lies no more than 100 runs before the
// wanted one, and fewer than ten pages have been read. Each row breaks one of these conditions.
TEST_F(CiLogsTest, TheTaskWalkStopsAtAnEmptyOrShortPageAPageOfOldRunsOrPageTen) {
  // Ids count down from firstId, all in one run. The default of 50 equals the limit in the request
  // and makes a full page; 49 makes a short one.
  auto page = [](int64_t firstId, int64_t runNumber, int count = 50) {
    std::vector<TaskSpec> tasks;
    for (int i = 0; i < count; ++i) tasks.push_back({.id = firstId - i, .runNumber = runNumber});
    return tasks;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<TaskSpec>> pages;
    size_t requests;
    size_t found;
  };
  // Only the last task is changed: the other 49 belong to run 900, newer than 862, and do not end
  // the walk. 862 - 761 = 101 ends it.
  std::vector<TaskSpec> endsOld = page(900, 900);
  endsOld.back().runNumber = 761;  // more than 100 runs before 862
  // 862 - 762 = 100 is still within reach, so a third page is asked for, and that one is empty.
  std::vector<TaskSpec> endsAt762 = page(900, 900);
  endsAt762.back().runNumber = 762;  // exactly 100 before: read on
  // The first row finds 50 + 49 = 99 tasks. The last row offers eleven full pages, of which ten
  // are read; they are identical, so the 500 expected tasks show that repeated ids are not merged.
  const Case cases[] = {
      {"a short page", {page(2000, 862), page(1950, 862, 49)}, 2, 99},
      {"an empty page", {page(2000, 862), {}}, 2, 50},
      {"a page ending more than 100 runs back", {page(2000, 862), endsOld}, 2, 50},
      {"a page ending 100 runs back", {page(2000, 862), endsAt762, {}}, 3, 50},
      {"ten full pages", std::vector<std::vector<TaskSpec>>(11, page(2000, 862)), 10, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    serveTaskPages(t.http, c.pages);
    // No run is found, so the output has no heading; the query still counts as the one request
    // added below.
    t.http.reply("GET", kApi + "actions/runs?run_number=", 200, runsAnswer({}));
    CiLogsOptions opts = options();
    opts.run = 862;
    runCiLogs(opts, t.deps());
    const auto urls = urlsOf(t.http);
    ASSERT_EQ(urls.size(), c.requests + 1);
    for (size_t i = 0; i < c.requests; ++i) {
      EXPECT_EQ(urls[i], kApi + "actions/tasks?limit=50&page=" + std::to_string(i + 1));
    }
    const std::string out = t.out.str();
    // The four lines beyond the tasks are the column titles, the dashes, the blank line and the
    // hint.
    EXPECT_EQ(static_cast<size_t>(std::count(out.begin(), out.end(), '\n')), c.found + 4);
  }
}

// Finding no tasks is reported on the normal output and is not an error, even with --logs; no
// process is started.
TEST_F(CiLogsTest, ARunWithoutTasksSaysSoAndSucceeds) {
  serveTaskPages(t_.http, {{{.id = 1300, .runNumber = 861}}});
  CiLogsOptions opts = options();
  opts.run = 862;
  opts.logs = true;
  runCiLogs(opts, t_.deps());
  EXPECT_EQ(t_.out.str(), "no tasks found for run 862\n");
  EXPECT_TRUE(t_.processes.commands().empty());
}

// Follows one log through both processes: kubectl reads the file in the pod, its output becomes
// the input of zstd, and what zstd returns is printed unchanged, without a newline added at the
// end.
TEST_F(CiLogsTest, OneTaskLogIsReadFromThePodAndDecompressedAndPrintedExactly) {
  const std::string text = "line 1\n\xe2\x9c\x93 passed\nno newline at the end";
  t_.processes.on({"kubectl", "exec", "-n", "ci", "deployment/git", "-c", "web", "--", "cat",
                   "/logs/o/n/2e/1326.log.zst"},
                  processOutput("\x28\xb5\x2f\xfd compressed", "Defaulted container\n"));
  t_.processes.on({"zstd", "-d", "--stdout", "-"}, processOutput(text));
  CiLogsOptions opts = options();
  opts.namespaceName = "ci";
  opts.deployment = "git";
  opts.container = "web";
  opts.logPrefix = "/logs";
  opts.task = 1326;
  opts.logs = true;
  opts.pr = 42;  // not looked up: a task's log needs no API call
  runCiLogs(opts, t_.deps());
  EXPECT_EQ(t_.out.str(), text);
  EXPECT_EQ(t_.err.str(), "Defaulted container\n");
  EXPECT_TRUE(t_.http.requests().empty());
  const auto commands = t_.processes.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].stdinData, std::nullopt);
  EXPECT_EQ(commands[1].argv, (std::vector<std::string>{"zstd", "-d", "--stdout", "-"}));
  EXPECT_EQ(commands[1].stdinData, std::optional<std::string>("\x28\xb5\x2f\xfd compressed"));
}

// The two steps report differently. A failing kubectl leaves its text on the error stream and adds
// only the exit status to the message; the text from zstd goes into the message, without its
// newline, and the error stream stays empty.
TEST_F(CiLogsTest, ALogThatCannotBeReadOrDecompressedNamesTheStep) {
  struct Case {
    const char* name;
    bool kubectlMissing, kubectlFails, zstdMissing;
    std::string message, err;
  };
  const Case cases[] = {
      {"no kubectl", true, false, false,
       "kubectl exec cat " + kLogPath + ": exec: \"kubectl\": executable file not found in $PATH",
       ""},
      {"no such file", false, true, false, "kubectl exec cat " + kLogPath + ": exit status 1",
       "cat: " + kLogPath + ": No such file or directory\n"},
      {"no zstd", false, false, true,
       "zstd decompress: exec: \"zstd\": executable file not found in $PATH", ""},
      {"not zstd data", false, false, false,
       "zstd decompress: zstd: /*stdin*\\: unsupported format", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    if (c.kubectlMissing) {
      t.processes.missing("kubectl");
    } else if (c.kubectlFails) {
      t.processes.on({"kubectl"},
                     processFailure(1, "cat: " + kLogPath + ": No such file or directory\n"));
    } else {
      t.processes.on({"kubectl"}, processOutput("plain text"));
    }
    if (c.zstdMissing) {
      t.processes.missing("zstd");
    } else {
      t.processes.on({"zstd"}, processFailure(1, "zstd: /*stdin*\\: unsupported format\n"));
    }
    CiLogsOptions opts = options();
    opts.task = 1326;
    opts.logs = true;
    EXPECT_EQ(errorOf([&] { runCiLogs(opts, t.deps()); }), c.message);
    EXPECT_EQ(t.err.str(), c.err);
    EXPECT_EQ(t.out.str(), "");
  }
}

// With --run and --logs the tasks are handled one after another, and a log that cannot be read is
// noted without making the call fail. The single-task form throws in the same situation.
TEST_F(CiLogsTest, AllLogsOfARunGoOnPastATaskWhoseLogIsMissing) {
  serveTaskPages(t_.http, {{{.id = 1327, .runNumber = 862, .name = "test", .status = "failure"},
                            {.id = 1326, .runNumber = 862},
                            {.id = 1325, .runNumber = 862, .name = "lint"}}});
  const std::vector<std::string> cat = {"kubectl", "exec",    "-n", "dev", "deployment/forgejo",
                                        "-c",      "forgejo", "--", "cat"};
  // Answers are given per full command line, so each task's file gets its own. 1327, 1326 and 1325
  // leave 47, 46 and 45 modulo 256, hence the folders 2f, 2e and 2d.
  auto catOf = [&](const std::string& path) {
    std::vector<std::string> argv = cat;
    argv.push_back(path);
    return argv;
  };
  t_.processes.on(catOf("/data/gitea/actions_log/o/n/2f/1327.log.zst"), processOutput("z1327"));
  t_.processes.on(catOf("/data/gitea/actions_log/o/n/2d/1325.log.zst"), processOutput("z1325"));
  t_.processes.on(catOf(kLogPath),
                  processFailure(1, "cat: " + kLogPath + ": No such file or directory\n"));
  // The zstd command line is the same for each task, so the answer is chosen by what arrives as
  // input.
  t_.processes.on({"zstd"}, [](const sys::Command& c) {
    if (c.stdinData == "z1327") return processOutput("test log\n");
    if (c.stdinData == "z1325") return processOutput("lint log");
    return processFailure(1, "zstd: /*stdin*\\: unexpected end of file\n");
  });
  CiLogsOptions opts = options();
  opts.run = 862;
  opts.logs = true;
  runCiLogs(opts, t_.deps());
  // One newline is added after each printed log: the first already ends in one, so a blank line
  // follows, and for the second it just ends the line. The failed task has nothing under its
  // title.
  EXPECT_EQ(t_.out.str(),
            "=== Task 1327: test [failure] ===\ntest log\n\n"
            "=== Task 1326: build [success] ===\n"
            "=== Task 1325: lint [success] ===\nlint log\n");
  // kubectl's own text comes first, then an indented line with the error that the single-task form
  // would have thrown.
  EXPECT_EQ(t_.err.str(), "cat: " + kLogPath + ": No such file or directory\n" +
                              "  error fetching logs: kubectl exec cat " + kLogPath +
                              ": exit status 1\n");
}

// Each row makes one request fail and checks the step named before the answer. The second row sets
// both --pr and --run, and shows that the PR is looked up before the tasks.
TEST_F(CiLogsTest, EachFailingRequestIsReportedWithItsStepAndTheForgesAnswerAsReceived) {
  struct Case {
    const char* name;
    int pr;
    int64_t run;
    std::string failing;  // URL prefix answered with 404
    std::string message;
  };
  const std::string notFound = "{\"message\":\"not found\"}\n";
  const Case cases[] = {
      {"PR lookup", 42, 0, kApi + "pulls/42", "fetching PR: HTTP 404: " + notFound},
      {"PR lookup before the run's tasks", 42, 862, kApi + "pulls/42",
       "fetching PR: HTTP 404: " + notFound},
      {"branch runs", 0, 0, kMainRuns, "fetching runs: HTTP 404: " + notFound},
      {"latest runs of a PR", 42, 0, kApi + "actions/runs?limit=50",
       "fetching runs: HTTP 404: " + notFound},
      {"second task page", 0, 862, kApi + "actions/tasks?limit=50&page=2",
       "fetching tasks: HTTP 404: " + notFound},
  };
  std::vector<TaskSpec> full;
  // Fifty tasks fill page 1, so page 2 is asked for. Its failure ends the command without listing
  // the fifty already found, as the check for TASK_ID shows.
  for (int i = 0; i < 50; ++i) full.push_back({.id = 2000 - i, .runNumber = 862});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    t.http.reply("GET", kApi + "pulls/42", 200, R"({"head":{"ref":"main"}})");
    t.http.reply("GET", kApi + "actions/runs?", 200, runsAnswer({}));
    // A forge recent enough for the run list: its 404 stands as it is.
    t.http.reply("GET", "https://forge.example/api/v1/version", 200, R"({"version":"15.0.3"})");
    serveTaskPages(t.http, {full});
    // Comes after the good answers, because the rows that fail pulls/42 rely on the later answer
    // taking the place of the earlier one for the same URL.
    t.http.reply("GET", c.failing, 404, notFound);
    CiLogsOptions opts = options();
    opts.pr = c.pr;
    opts.run = c.run;
    EXPECT_EQ(errorOf([&] { runCiLogs(opts, t.deps()); }), c.message);
    EXPECT_EQ(t.out.str().find("TASK_ID"), std::string::npos);
  }
}

// A 404 of the run list names the release needed only when the forge reports one before v12
// (the version of an old forge may read 1.21.x); otherwise the forge's answer stands.
TEST_F(CiLogsTest, ARunList404NamesTheReleaseNeededOnlyOnAnOlderForge) {
  const std::string plain = "fetching runs: HTTP 404: {\"message\":\"not found\"}";
  struct Case {
    int status;
    std::string version;  // the answer to GET version
    std::string message;
  };
  // The major number decides: 11, 1 and 7 are below 12. The version is repeated with its build
  // suffix, but the escape sequence after 7.0.0 is dropped. "dev", an answer that is not JSON and
  // a failed version request give no number to compare, so the 404 stands.
  const Case cases[] = {
      {200, R"({"version":"11.0.15+gitea-1.22.0"})",
       "fetching runs: listing CI runs needs Forgejo v12 or later; this forge runs "
       "11.0.15+gitea-1.22.0"},
      {200, R"({"version":"1.21.11-1+gitea-1.21.11"})",
       "fetching runs: listing CI runs needs Forgejo v12 or later; this forge runs "
       "1.21.11-1+gitea-1.21.11"},
      {200, R"({"version":"7.0.0\u001b[2J"})",
       "fetching runs: listing CI runs needs Forgejo v12 or later; this forge runs 7.0.0"},
      {200, R"({"version":"12.0.4"})", plain},
      {200, R"({"version":"dev"})", plain},
      {200, "<html>", plain},
      {404, R"({"message":"not found"})", plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TestDeps t;
    t.slot.vars["FORGEJO_TOKEN"] = "tok";
    t.http.reply("GET", kMainRuns, 404, R"({"message":"not found"})");
    t.http.reply("GET", "https://forge.example/api/v1/version", c.status, c.version);
    EXPECT_EQ(errorOf([&] { runCiLogs(options(), t.deps()); }), c.message);
  }
}

// Uses its own TestDeps, because the fixture's already holds a token. A single task's log needs no
// request to the forge, yet the token is demanded first.
TEST_F(CiLogsTest, WithoutATokenNothingIsAskedEvenForATaskLog) {
  TestDeps t;
  CiLogsOptions opts = options();
  opts.task = 1326;
  opts.logs = true;
  EXPECT_EQ(errorOf([&] { runCiLogs(opts, t.deps()); }),
            "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(t.processes.commands().empty());
  EXPECT_TRUE(t.http.requests().empty());
}

TEST_F(CiLogsTest, ATransportFailureIsPassedOnWithItsStep) {
  t_.http.refuse(kApi);
  EXPECT_EQ(errorOf([&] { runCiLogs(options(), t_.deps()); }),
            "fetching runs: Get \"" + kMainRuns + "\": Couldn't connect to server");
}

// The id is text where a number is expected. Only the step and the field name are checked, so the
// rest of the JSON error's wording is free to change.
TEST_F(CiLogsTest, AnAnswerThatIsNotTheExpectedJsonFailsTheStep) {
  t_.http.reply("GET", kMainRuns, 200, R"({"workflow_runs":[{"id":"seven"}]})");
  const std::string message = errorOf([&] { runCiLogs(options(), t_.deps()); });
  EXPECT_TRUE(message.starts_with("fetching runs: ")) << message;
  EXPECT_NE(message.find("\"id\""), std::string::npos) << message;
}

}  // namespace
}  // namespace vorna::forge
