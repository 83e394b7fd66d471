// `vorna ci logs|status|workflow` against the stand-in forge (HTTPS) and the stand-in kubectl,
// with the real zstd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/forge_fixture.h"
#include "standins/forge_actions.h"
#include "support/kubectl_standin.h"
#include "sys/process.h"

namespace vorna::testing {
namespace {

using namespace std::chrono_literals;
using standins::Forge;
using standins::ForgeActions;

constexpr const char* kCiRepo = "lorimand/vorna";  // the default of --repo
// Opens with a newline, so the hint adds two lines to a listing: an empty one and the text.
const std::string kHint =
    "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n";
const std::string kRunsHeader = "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" +
                                std::string(100, '-') + "\n";
const std::string kTasksHeader = "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n";
// The default --log-prefix followed by the repo. The closing slash lets tests append the rest
// directly, as in kLogDir + "2e/1326.log.zst".
const std::string kLogDir = "/data/gitea/actions_log/lorimand/vorna/";

// Runs the real command line in a sandbox against a forge and a kubectl that both record what they
// receive. A test fills the forge through actions_, calls vorna(), then compares the output byte
// for byte and checks the recorded requests and kubectl calls. These records grow over the whole
// test, so a test that runs several commands either expects the sum or remembers the count from
// before.
class CiCommandTest : public ::testing::Test {
 protected:
  explicit CiCommandTest(ForgeActions::Release release = ForgeActions::Release::kV15)
      : forge_(tlsForgeOptions()), actions_(forge_, release) {
    // The same token goes to the forge as a known user and to the command through FORGEJO_TOKEN.
    // SSL_CERT_FILE points at the test CA, so that the forge's HTTPS certificate is accepted.
    forge_.addUser(kEnvToken, "env-bot");
    forge_.addRepo(kCiRepo);
    sandbox_.setEnv("SSL_CERT_FILE", testCertificates().caFile.string());
    sandbox_.setEnv("VORNA_FORGE_HOST", forge_.host());
    sandbox_.setEnv("FORGEJO_TOKEN", kEnvToken);
    kubectlState_ = installKubectlStandin(sandbox_);
  }

  RunResult vorna(std::vector<std::string> args) { return runVorna(sandbox_, std::move(args)); }

  // A task log as the forge stores it: compressed by the real zstd, under the pod path.
  void storeLog(const std::string& podPath, const std::string& text) {
    sys::Command zstd;
    zstd.argv = {"zstd", "-q", "-c", "-"};
    zstd.stdinData = text;
    const sys::ProcessResult result = sys::runChecked(zstd);
    sandbox_.writeFile(kubectlState_ / "files" / podPath.substr(1), result.out);
  }

  // "path?query" of every request the forge received, in order; each must carry the token
  // and Accept, and no body.
  std::vector<std::string> targets() const {
    // Covers the requests since the test began, not just those of the last command. The GET check
    // also means it must be called before a test dispatches a workflow, because that sends a POST.
    std::vector<std::string> out;
    for (const Forge::Request& r : forge_.requests()) {
      EXPECT_EQ(r.method, "GET");
      EXPECT_EQ(r.header("Authorization"), std::string("token ") + kEnvToken);
      EXPECT_EQ(r.header("Accept"), "application/json");
      EXPECT_FALSE(r.hasHeader("Content-Type"));
      out.push_back(r.query.empty() ? r.path : r.path + "?" + r.query);
    }
    return out;
  }

  // Compares the whole query string and ignores the path, so "run_number=2&limit=1" is not matched
  // by run 20, while requests to different repos with the same query are counted together.
  size_t requestsTo(const std::string& query) const {
    size_t n = 0;
    for (const Forge::Request& r : forge_.requests()) n += r.query == query ? 1 : 0;
    return n;
  }

  // Builds the full ref from the short one the tables show: "#42" gives refs/pull/42/head and
  // "main" gives refs/heads/main. The full ref is derived before prettyRef is moved from. The
  // fixed end time makes the duration column read 3m07s unless a test changes the times.
  static ForgeActions::Run run(std::string prettyRef, std::string status = "success",
                               std::string title = "Fix", std::string event = "push") {
    ForgeActions::Run r;
    r.ref = prettyRef.starts_with('#') ? "refs/pull/" + prettyRef.substr(1) + "/head"
                                       : "refs/heads/" + prettyRef;
    r.prettyRef = std::move(prettyRef);
    r.status = std::move(status);
    r.title = std::move(title);
    r.event = std::move(event);
    r.updated = "2024-05-01T10:03:07Z";
    return r;
  }

  static ForgeActions::Task task(int64_t id, int64_t runNumber, std::string name = "build",
                                 std::string status = "success") {
    ForgeActions::Task t;
    t.id = id;
    t.runNumber = runNumber;
    t.name = std::move(name);
    t.status = std::move(status);
    return t;
  }

  // A failure as the frame reports it: "Error: ", the message, the usage unless the command
  // silences it, and the message again; `before` is what an outside tool wrote first.
  static void expectFailure(const RunResult& result, const std::string& message, bool usage,
                            const std::string& out = "", const std::string& before = "") {
    // With usage, stderr is checked only at its two ends and for the word "Usage:", so the help
    // text can change freely. Without usage it must match exactly, and `before` plays no part. A
    // message that ends in a newline, as those quoting an HTTP body do, keeps it, so an empty line
    // follows.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, out);
    if (usage) {
      EXPECT_TRUE(result.err.starts_with(before + "Error: " + message + "\n")) << result.err;
      EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
      EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.err, "Error: " + message + "\n" + message + "\n");
    }
  }

  // The order matters: actions_ is constructed with forge_, so forge_ has to be declared before it
  // and is destroyed after it.
  Sandbox sandbox_;
  Forge forge_;
  ForgeActions actions_;
  std::filesystem::path kubectlState_;
};

TEST_F(CiCommandTest, WithoutFlagsItListsTheRunsOfMainWithCutRefsAndTitles) {
  actions_.addRun(kCiRepo, run("main"));
  // The title's 39th byte is the first of a two-byte character: the cut comes before it.
  ForgeActions::Run other =
      run("main", "running", "Fix " + std::string(34, 'x') + "\xc3\xa9t\xc3\xa9");
  // Equal times turn the duration into "-". The dash comes from the times and not from the running
  // status, since a running run with a later end time still shows 3m07s in the pull request test.
  other.updated = other.created;
  actions_.addRun(kCiRepo, other);
  actions_.addRun(kCiRepo, run("feature/very-long-name"));  // another branch: not listed

  // Without --logs, the second command's --task has no effect, and its stray argument is accepted,
  // so both commands must print the same list.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ci", "logs"}, {"ci", "logs", "--task", "1326", "ignored"}}) {
    const RunResult result = vorna(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              kRunsHeader + "2      running      -         main           push       Fix " +
                  std::string(34, 'x') + "\u2026\n" +
                  "1      success      3m07s     main           push       Fix\n" + kHint);
    EXPECT_EQ(result.err, "");
  }
  // One identical request for each of the two commands. The branch filter is applied by the forge
  // here, which is why run 3 never reaches the command.
  EXPECT_EQ(targets(), std::vector<std::string>(
                           2,
                           "/api/v1/repos/lorimand/vorna/actions/runs?ref=refs%2Fheads%2Fmain&"
                           "limit=20"));
  EXPECT_TRUE(kubectlCalls(kubectlState_).empty());
}

TEST_F(CiCommandTest, APullRequestShowsItsBranchRunsThenTheRunsNamingItEachOnce) {
  Forge::Issue pull;
  pull.title = "Retry uploads";
  pull.isPull = true;
  pull.head = "feature/very-long-name";
  // The forge picks the number, so refs and paths are built from it. The expected table pads the
  // ref for a one-digit number: "#1" plus 13 spaces fills the 14-wide column and its separator.
  const int64_t pr = forge_.addIssue(kCiRepo, pull);
  const std::string ref = "#" + std::to_string(pr);
  actions_.addRun(kCiRepo, run("feature/very-long-name"));
  actions_.addRun(kCiRepo, run(ref, "failure", "Retry uploads", "pull_request"));
  // Appending a digit, as in "#10" next to "#1", catches a match by prefix where the whole ref has
  // to be equal.
  actions_.addRun(kCiRepo, run(ref + "0", "success"));  // another pull request
  actions_.addRun(kCiRepo, run("feature/very-long-name", "running"));

  const RunResult result = vorna({"ci", "logs", "--pr", std::to_string(pr)});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Runs of the branch come first, newest first (4, then 1), and run 2, which names the pull
  // request, follows although it is newer than run 1. The branch is cut to 13 characters and an
  // ellipsis. "pull_request" has 12 characters in a 10-wide column, so it is printed whole and
  // shifts the title.
  EXPECT_EQ(result.out, "PR " + ref + " \u2192 branch: feature/very-long-name\n\n" + kRunsHeader +
                            "4      running      3m07s     feature/very-\u2026 push       Fix\n"
                            "1      success      3m07s     feature/very-\u2026 push       Fix\n"
                            "2      failure      3m07s     " +
                            ref + "             pull_request Retry uploads\n" + kHint);
  // The first answer supplies the head branch for the second request. Runs triggered by the pull
  // request carry its number instead of the branch, so the third request reads the latest 50 runs
  // unfiltered to find them.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/api/v1/repos/lorimand/vorna/pulls/" + std::to_string(pr),
                           "/api/v1/repos/lorimand/vorna/actions/runs?ref=refs%2Fheads%2Ffeature"
                           "%2Fvery-long-name&limit=20",
                           "/api/v1/repos/lorimand/vorna/actions/runs?limit=50",
                       }));
}

// Forgejo v12 to v14: the run list has no ref filter and answers runs of every branch.
class CiOnV12Test : public CiCommandTest {
 protected:
  CiOnV12Test() : CiCommandTest(ForgeActions::Release::kV12) {}
};

TEST_F(CiOnV12Test, TheBranchsRunsArePickedOutOfTheRunsOfEveryBranch) {
  // The order of adding places the wanted runs last. Newest first, page 1 holds 50 runs of main,
  // and page 2 holds the other 10 and then the three of feat/x, so a command that read a single
  // page would find nothing.
  for (int i = 0; i < 3; ++i) actions_.addRun(kCiRepo, run("feat/x", "success", "X"));
  for (int i = 0; i < 60; ++i) actions_.addRun(kCiRepo, run("main", "success", "M"));
  RunResult result = vorna({"ci", "logs", "--branch", "feat/x"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, kRunsHeader +
                            "3      success      3m07s     feat/x         push       X\n" +
                            "2      success      3m07s     feat/x         push       X\n" +
                            "1      success      3m07s     feat/x         push       X\n" + kHint);
  // The filtered request is tried first. This release ignores the filter and answers with runs of
  // main, after which the command reads pages of 50 and picks the branch out itself. Page 2 has 13
  // runs, fewer than 50, so no third page is requested.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "/api/v1/repos/lorimand/vorna/actions/runs?ref=refs%2Fheads%2Ffeat%2Fx&"
                           "limit=20",
                           "/api/v1/repos/lorimand/vorna/actions/runs?limit=50&page=1",
                           "/api/v1/repos/lorimand/vorna/actions/runs?limit=50&page=2",
                       }));

  // The default branch: at most 20 runs, all of main.
  result = vorna({"ci", "logs"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Counts rows by their ref cell. The surrounding spaces keep the match to a whole cell, and the
  // titles here are "M" and "X", so a row cannot be counted twice.
  size_t mainRuns = 0;
  for (size_t at = result.out.find(" main "); at != std::string::npos;
       at = result.out.find(" main ", at + 1)) {
    ++mainRuns;
  }
  EXPECT_EQ(mainRuns, 20u) << result.out;
  EXPECT_EQ(result.out.find("feat/x"), std::string::npos) << result.out;
}

// Forgejo v11 has no run list at all.
class CiOnV11Test : public CiCommandTest {
 protected:
  CiOnV11Test() : CiCommandTest(ForgeActions::Release::kV11) {}
};

TEST_F(CiOnV11Test, ListingRunsSaysWhichForgejoReleaseItNeeds) {
  const std::string needs =
      "listing CI runs needs Forgejo v12 or later; this forge runs 11.0.15+gitea-1.22.0";
  // The two commands wrap the same reason in their own prefix, and `ci status` leaves the usage
  // text out while `ci logs` prints it.
  expectFailure(vorna({"ci", "logs"}), "fetching runs: " + needs, true);
  expectFailure(vorna({"ci", "status", "3"}), "fetching run 3: " + needs, false);
}

TEST_F(CiCommandTest, TheTaskWalkReadsPagesUntilOneOfItsStopRules) {
  struct Case {
    const char* name;
    std::vector<int64_t> runNumbers;  // of the tasks, oldest first
    // `pages` is how many task pages the command may request, and `found` is how many tasks it
    // must list from them.
    size_t pages;
    size_t found;
  };
  auto numbers = [](size_t count, int64_t runNumber) {
    return std::vector<int64_t>(count, runNumber);
  };
  // Puts `b` after `a`, which makes the tasks of `b` the newer ones and therefore the first to be
  // served.
  auto join = [](std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Pages hold 50 tasks. 60 tasks end on a second page of 10; exactly 50 fill page 1, so only an
  // empty page 2 shows the end. In the third case page 2 is full but lies 862 - 761 = 101 runs
  // back, which ends the walk. With 520 tasks the walk stops after 10 pages, and the oldest 20 are
  // not listed.
  const Case cases[] = {
      {"a short page", numbers(60, 862), 2, 60},
      {"an empty page", numbers(50, 862), 2, 50},
      // Newest first: page 1 holds run 862, page 2 ends with run 761, page 3 is not read.
      {"a page of runs long past", join(numbers(60, 761), numbers(50, 862)), 2, 50},
      {"ten pages at most", numbers(520, 862), 10, 500},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A repo of its own for each case keeps the tasks of earlier cases out of the pages being
    // counted.
    const std::string repo = "walk/case" + std::to_string(++n);
    forge_.addRepo(repo);
    for (int64_t number : c.runNumbers) actions_.addTask(repo, task(0, number));
    const size_t before = forge_.requests().size();
    const RunResult result = vorna({"ci", "logs", "--repo", repo, "--run", "862"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto all = targets();
    const std::vector<std::string> made(all.begin() + static_cast<long>(before), all.end());
    // One request more than the task pages: after the walk the command looks up the run itself for
    // the heading. The forge does not know run 862, and this costs the heading but not the listing
    // or the exit code.
    ASSERT_EQ(made.size(), c.pages + 1);
    for (size_t page = 1; page <= c.pages; ++page) {
      EXPECT_EQ(made[page - 1],
                "/api/v1/repos/" + repo + "/actions/tasks?limit=50&page=" + std::to_string(page));
    }
    EXPECT_EQ(made.back(), "/api/v1/repos/" + repo + "/actions/runs?run_number=862&limit=1");
    // No heading (the forge has no run 862), the table, the hint.
    EXPECT_EQ(static_cast<size_t>(std::count(result.out.begin(), result.out.end(), '\n')),
              c.found + 4);
  }
}

TEST_F(CiCommandTest, ARunListsItsTasksUnderItsHeadingOrSaysItHasNone) {
  actions_.addRun(kCiRepo, run("#42", "failure", "Retry uploads", "pull_request"));
  actions_.addTask(kCiRepo, task(1326, 1, "build"));
  actions_.addTask(kCiRepo, task(1327, 1, "test \xe2\x9c\x93", "failure"));
  // Belongs to run 2 and must not show up below. The tasks request carries no run filter, so the
  // command has to select by run number itself.
  actions_.addTask(kCiRepo, task(1328, 2, "other run"));

  RunResult result = vorna({"ci", "logs", "--run", "1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Run 1: failure [#42] Retry uploads\n\n" + kTasksHeader +
                            "1327     failure      test \xe2\x9c\x93\n"
                            "1326     success      build\n"
                            "\nUse --run 1 --logs to print all logs, or --task <TASK_ID> --logs "
                            "for one task.\n");

  // A run without tasks and a branch without runs are not failures: one plain sentence replaces
  // the table and the hint, and the exit code stays 0.
  result = vorna({"ci", "logs", "--run", "862", "--logs"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "no tasks found for run 862\n");

  result = vorna({"ci", "logs", "--branch", "nothing-here"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "no runs found\n");
}

TEST_F(CiCommandTest, ATaskLogIsPrintedByteForByteFromTheForgesPod) {
  // Contains what a line-based copy would damage: a CRLF, a multi-byte character, a tab, an escape
  // sequence and a last line without a newline.
  const std::string text = "step 1\r\n\xe2\x9c\x93 ok\n\tindented\n\x1b[31mred\x1b[0m no newline";
  // The folder is the task ID modulo 256 as two hex digits: 1326 = 5 * 256 + 46, and 46 is 2e.
  // Tasks 1325 and 1327 lie in 2d and 2f for the same reason.
  storeLog(kLogDir + "2e/1326.log.zst", text);
  const RunResult result = vorna({"ci", "logs", "--task", "1326", "--logs"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, text);
  EXPECT_EQ(result.err, "");
  // The path follows from the repo, the prefix and the task ID alone, so printing one task's log
  // asks the forge nothing.
  EXPECT_TRUE(forge_.requests().empty());
  const auto calls = kubectlCalls(kubectlState_);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"exec", "-n", "dev", "deployment/forgejo", "-c", "forgejo",
                                      "--", "cat", kLogDir + "2e/1326.log.zst"}));
  EXPECT_EQ(calls[0].stdinData, "");
}

TEST_F(CiCommandTest, AllLogsOfARunGoOnPastAMissingOneAndSucceed) {
  actions_.addTask(kCiRepo, task(1325, 7, "lint"));
  actions_.addTask(kCiRepo, task(1326, 7, "build", "failure"));
  actions_.addTask(kCiRepo, task(1327, 7, "test"));
  // Task 1326 gets no file, so the middle one of the three fails. One log ends in a newline and
  // the other does not, which shows that the command adds a newline after a log in both cases: the
  // first is followed by an empty line, the second is not.
  storeLog("/logs/lorimand/vorna/2f/1327.log.zst", "test passed\n");
  storeLog("/logs/lorimand/vorna/2d/1325.log.zst", "lint clean");

  const RunResult result =
      vorna({"ci", "logs", "--run", "7", "--logs", "--namespace", "ci", "--deployment", "git",
             "--container", "web", "--log-prefix", "/logs"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out,
            "=== Task 1327: test [success] ===\ntest passed\n\n"
            "=== Task 1326: build [failure] ===\n"
            "=== Task 1325: lint [success] ===\nlint clean\n");
  const std::string missing = "/logs/lorimand/vorna/2e/1326.log.zst";
  // kubectl's own two lines pass through to stderr, and the indented line is the command's. On
  // stdout the failed task leaves only its heading.
  EXPECT_EQ(result.err, "cat: " + missing +
                            ": No such file or directory\ncommand terminated with exit code 1\n" +
                            "  error fetching logs: kubectl exec cat " + missing +
                            ": exit status 1\n");
  const auto calls = kubectlCalls(kubectlState_);
  // Three calls show that the failure did not stop the loop. They run newest first, so calls[1] is
  // the missing task 1326.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"exec", "-n", "ci", "deployment/git", "-c",
                                                     "web", "--", "cat", missing}));
}

TEST_F(CiCommandTest, EachStepOfCiLogsReportsItsFailure) {
  storeLog(kLogDir + "01/1.log.zst", "fine");
  // Plain text under a .zst name: the kubectl step succeeds and the failure can come only from
  // decompressing.
  sandbox_.writeFile(kubectlState_ / "files" / (kLogDir.substr(1) + "02/2.log.zst"), "not zstd");
  const std::string notFound = "{\"message\":\"The target couldn't be found.\"}\n";
  struct Case {
    std::vector<std::string> args;
    // `err` is what an outside tool wrote before the error line. kubectl's stderr is passed
    // through in this way, while zstd's text becomes part of the message, so the case for task 2
    // leaves `err` empty.
    std::string message, err;
  };
  const Case cases[] = {
      {{"--pr", "99"}, "fetching PR: HTTP 404: " + notFound, ""},
      {{"--repo", "no/such"}, "fetching runs: HTTP 404: " + notFound, ""},
      {{"--repo", "no/such", "--run", "3"}, "fetching tasks: HTTP 404: " + notFound, ""},
      {{"--task", "3", "--logs"},
       "kubectl exec cat " + kLogDir + "03/3.log.zst: exit status 1",
       "cat: " + kLogDir +
           "03/3.log.zst: No such file or directory\n"
           "command terminated with exit code 1\n"},
      {{"--task", "2", "--logs"}, "zstd decompress: zstd: /*stdin*\\: unsupported format", ""},
      {{"--task", "0", "--logs"}, "invalid --task 0: task IDs start at 1", ""},
      {{"--task", "-46", "--logs"}, "invalid --task -46: task IDs start at 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"ci", "logs"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectFailure(vorna(args), c.message, true, "", c.err);
  }
  // Task 1 has a valid log in place, so the missing token is the sole reason to fail. The command
  // insists on a token even on this path, which sends the forge no request.
  sandbox_.unsetEnv("FORGEJO_TOKEN");
  expectFailure(vorna({"ci", "logs", "--task", "1", "--logs"}),
                "no token found; set FORGEJO_TOKEN or configure tea", true);
}

// `ci status` in the background, while the test moves the run on.
TEST_F(CiCommandTest, StatusWaitsForTheRunToEndAndExitsZeroOnlyOnSuccess) {
  struct Case {
    std::string status;
    int exitCode;
  };
  const Case cases[] = {{"success", 0}, {"failure", 1}, {"cancelled", 1}, {"skipped", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Runs are numbered from 1 within the repo and each case adds one, so the case's position plus
    // one is its run's index. The index is part of the query, which keeps the polls of earlier
    // cases out of the count.
    const int64_t index = static_cast<int64_t>(&c - cases) + 1;
    actions_.addRun(kCiRepo, run("main", "running"));
    const std::string query = "run_number=" + std::to_string(index) + "&limit=1";
    ServiceProcess status =
        startVorna(sandbox_, {"ci", "status", std::to_string(index), "--interval", "20ms"});
    // Generous: the bound only matters when the command never polls.
    const auto until = std::chrono::steady_clock::now() + 3 * kDefaultWait;
    // A second request proves that the command saw the run still running and polled again. Only
    // then does the status change; changing it earlier could let the first answer end the command
    // without any waiting. The loop also gives up when the process exits, and the assertion after
    // it then shows its stderr.
    while (requestsTo(query) < 2 && status.running() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(requestsTo(query), 2u) << status.err();
    actions_.setRunStatus(kCiRepo, index, c.status);
    const auto exit = status.waitExit();
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->code, c.exitCode);
    // The final status is the sole output on stdout; nothing is printed while waiting. On failure
    // stderr repeats the result as an error, without usage text.
    EXPECT_EQ(status.out(), c.status + "\n");
    const std::string message = "run " + std::to_string(index) + ": " + c.status;
    EXPECT_EQ(status.err(), c.exitCode == 0 ? "" : "Error: " + message + "\n" + message + "\n");
  }
}

TEST_F(CiCommandTest, StatusReportsTimeOutsUnknownRunsAndBadIndexesWithoutUsage) {
  actions_.addRun(kCiRepo, run("main", "running"));
  actions_.addRun(kCiRepo, run("main", "failure"));
  struct Case {
    std::vector<std::string> args;
    std::string message, out;
  };
  // A timeout of 0 still allows one look at the run: run 1 is reported with its last status, and
  // run 2, already over, gives its result instead of a timeout. "2abc" is read as 2 because
  // leading digits are enough, whereas "abc" has none and is rejected.
  const Case cases[] = {
      {{"1", "--timeout", "0"}, "timed out after 0s waiting for run 1 (last status: running)", ""},
      {{"1", "--timeout", "60ms", "--interval", "20ms"},
       "timed out after 60ms waiting for run 1 (last status: running)",
       ""},
      {{"2abc", "--timeout", "0"}, "run 2: failure", "failure\n"},
      {{"99"}, "fetching run 99: run 99 not found", ""},
      {{"abc"}, "invalid run index \"abc\": expected integer", ""},
      {{"1", "--repo", "no/such"},
       "fetching run 1: HTTP 404: {\"message\":\"The target couldn't be found.\"}\n",
       ""},
      {{}, "accepts 1 arg(s), received 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = {"ci", "status"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    expectFailure(vorna(args), c.message, false, c.out);
  }
  // A finished run is fetched exactly once. For run 1 only a lower bound is possible, since the
  // number of polls that fit into 60ms depends on the machine; the request for no/such counts
  // there too, as requestsTo() ignores the path.
  EXPECT_EQ(requestsTo("run_number=2&limit=1"), 1u);
  EXPECT_GE(requestsTo("run_number=1&limit=1"), 3u);
}

TEST_F(CiCommandTest, WorkflowListShowsTheFolderOrSaysItIsEmptyOrMissing) {
  expectFailure(vorna({"ci", "workflow", "list"}),
                "listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n", true);
  // An empty name leaves a folder with nothing in it, so the 404 failure above turns into a
  // successful empty answer. The other two workflow folders are still absent here, and the command
  // tolerates that.
  actions_.addWorkflowFile(kCiRepo, "");
  RunResult result = vorna({"ci", "workflow", "list"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "no workflows found\n");

  actions_.addWorkflowFile(kCiRepo, "ci.yml");
  actions_.addWorkflowFile(kCiRepo, "release-candidate-nightly-build.yaml");
  result = vorna({"ci", "workflow", "list"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The name column is 40 wide plus a space: the 36-character name is followed by five spaces and
  // is not cut.
  EXPECT_EQ(result.out, "FILE                                     PATH\n" + std::string(80, '-') +
                            "\nci.yml                                   .forgejo/workflows/ci.yml\n"
                            "release-candidate-nightly-build.yaml     "
                            ".forgejo/workflows/release-candidate-nightly-build.yaml\n");

  // The forge also runs the workflows of .gitea/workflows and .github/workflows.
  actions_.addWorkflowFile(kCiRepo, "lint.yml", ".github");
  // Added after the .github file but listed before it: the output follows the order in which the
  // folders are requested, .forgejo, .gitea, .github.
  actions_.addWorkflowFile(kCiRepo, "old.yml", ".gitea");
  const size_t before = forge_.requests().size();
  result = vorna({"ci", "workflow", "list"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(
      result.out.ends_with("release-candidate-nightly-build.yaml     "
                           ".forgejo/workflows/release-candidate-nightly-build.yaml\n"
                           "old.yml                                  .gitea/workflows/old.yml\n"
                           "lint.yml                                 .github/workflows/lint.yml\n"))
      << result.out;
  const std::vector<std::string> all = targets();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{
                "/api/v1/repos/lorimand/vorna/contents/.forgejo/workflows",
                "/api/v1/repos/lorimand/vorna/contents/.gitea/workflows",
                "/api/v1/repos/lorimand/vorna/contents/.github/workflows",
            }));
  // Kept after targets(), whose GET check this POST would fail. The bare file name is enough for a
  // workflow outside .forgejo.
  result = vorna({"ci", "workflow", "run", "lint.yml"});
  EXPECT_EQ(result.out, "Dispatched lint.yml on ref \"main\"\n") << result.err;
}

TEST_F(CiCommandTest, WorkflowRunDispatchesOnMainOrTheRefGiven) {
  actions_.addWorkflowFile(kCiRepo, "ci.yml");
  RunResult result = vorna({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "Dispatched ci.yml on ref \"main\"\n");
  result = vorna({"ci", "workflow", "run", "ci.yml", "--ref", "feat/my-branch"});
  EXPECT_EQ(result.out, "Dispatched ci.yml on ref \"feat/my-branch\"\n");

  // Read before the failing commands below, so exactly the two accepted dispatches are expected.
  const auto dispatches = actions_.dispatches();
  ASSERT_EQ(dispatches.size(), 2u);
  EXPECT_EQ(dispatches[0].ref, "main");
  EXPECT_EQ(dispatches[1].ref, "feat/my-branch");
  // The latest request is the one with --ref. The slash in the branch name stays unescaped in the
  // JSON body, unlike in the query of a run listing, where it is sent as %2F.
  const Forge::Request request = forge_.requests().back();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/v1/repos/lorimand/vorna/actions/workflows/ci.yml/dispatches");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Accept"), "application/json");
  EXPECT_EQ(request.body, R"({"ref":"feat/my-branch"})");

  // The forge's JSON body is quoted as received, with its backslashes, so the expected text needs
  // them escaped twice.
  expectFailure(vorna({"ci", "workflow", "run", "gone.yml"}),
                "dispatching workflow: HTTP 404: {\"message\":\"workflow \\\"gone.yml\\\" not "
                "found\"}\n",
                true);
  expectFailure(vorna({"ci", "workflow", "run"}), "accepts 1 arg(s), received 0", true);
}

TEST_F(CiCommandTest, TheCiGroupOffersItsCommandsWithTheirFlags) {
  // Called without a subcommand, the group prints its help to stdout and succeeds.
  RunResult result = vorna({"ci"});
  EXPECT_EQ(result.exitCode, 0);
  for (const char* text : {"Interact with Forgejo Actions CI", "logs", "status", "workflow"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
  }
  // Looks for fragments rather than the full help text, so its layout may change while flag names,
  // value types and defaults are held fixed.
  result = vorna({"ci", "status", "--help"});
  for (const char* text : {"--interval duration", "polling interval (default 15s)",
                           "--timeout duration", "maximum time to wait (default 1h0m0s)",
                           "repo in owner/name form (default "
                           "\"lorimand/vorna\")"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
  result = vorna({"ci", "logs", "--help"});
  for (const char* text : {"--log-prefix string", "(default \"/data/gitea/actions_log\")",
                           "--run int", "--pr int", "--task int", "vorna ci logs --pr 42"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
}

}  // namespace
}  // namespace vorna::testing
