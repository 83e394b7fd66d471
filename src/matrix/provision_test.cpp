/*
 * Runs `runMatrixProvision` against a scripted kubectl and checks the exact command lines, printed
 * output, error texts and credentials file that result. A test builds a `TestDeps`, installs a
 * `FakeMas` as the kubectl handler where answers are needed, starts the run, then reads back the
 * recorded commands and the `out` and `err` streams. `FakeMas` keeps its known users and one token
 * counter between calls, so the order of calls decides which accounts count as created and which
 * number ends each token. Expected values are spelled out in full, so a change of wording, spacing
 * or call order shows up here.
 */
#include "matrix/provision.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/json.h"
#include "identity/credentials.h"
#include "identity/identity_test_support.h"
#include "support/fakes.h"
#include "support/test_util.h"

namespace vorna::matrix {
namespace {

using testing::errorOf;
using testing::processFailure;
using testing::processOutput;
using testing::TestDeps;

// Eight elements come before the tool's own arguments, so its subcommand sits at index 8, where
// `FakeMas::answer` looks for it. The namespace is at index 3.
const std::vector<std::string> kMasPrefix = {
    "kubectl", "exec",    "-n",    "matrix", "deployment/matrix-matrix-authentication-service",
    "--",      "mas-cli", "manage"};

// mas-cli behind kubectl exec: users it knows, scripted failures by user, and tokens
// "mct_<user with _ for ->_<n>" printed among log lines.
struct FakeMas {
  // Filled before a run to make an account exist already; a successful registration adds to it.
  std::set<std::string> users;
  std::map<std::string, sys::ProcessResult> registerAnswers;  // replace the normal answer
  // An answer scripted here leaves `issued` unchanged.
  std::map<std::string, sys::ProcessResult> tokenAnswers;
  // Counts across all users, not for each one: the second account of a run gets a token ending in
  // `_2` even though it is that user's first.
  int issued = 0;

  // The handler captures `this`, so the `FakeMas` must outlive every run that uses the runner.
  void install(testing::FakeProcessRunner& runner) {
    runner.on({"kubectl"}, [this](const sys::Command& command) { return answer(command.argv); });
  }

  // The parameter is a copy that is edited in place: "claude-kmr-1" with n = 1 gives
  // "mct_claude_kmr_1_1".
  static std::string tokenFor(std::string user, int n) {
    for (char& c : user) {
      if (c == '-') c = '_';
    }
    return "mct_" + user + "_" + std::to_string(n);
  }

  // Both subcommands carry the user name as their last argument, so one lookup serves both.
  // Whatever is not register-user is answered as a token request.
  sys::ProcessResult answer(const std::vector<std::string>& argv) {
    const std::string& user = argv.back();
    if (argv[8] == "register-user") {
      if (auto it = registerAnswers.find(user); it != registerAnswers.end()) return it->second;
      // A failed insert means the name was known. The run has to tell this exit status 1 from a
      // real failure by the output text, since scripted failures use the same status.
      if (!users.insert(user).second) return processFailure(1, "Error: User already exists\n");
      return processOutput("INFO registered " + user + "\n");
    }
    if (auto it = tokenAnswers.find(user); it != tokenAnswers.end()) return it->second;
    // The token stands in the middle of a line, with log lines around it, so the run has to search
    // the output rather than take it whole.
    return processOutput("INFO loading config\nissued compatibility token " +
                             tokenFor(user, ++issued) + " device=ABCDEF\n",
                         "INFO done\n");
  }
};

std::vector<std::string> masArgv(std::vector<std::string> tool) {
  std::vector<std::string> argv = kMasPrefix;
  argv.insert(argv.end(), tool.begin(), tool.end());
  return argv;
}

// Parses all of standard output as one document, so it suits only runs with the format "json".
JsonMap printedJson(const TestDeps& t) { return JsonMap::parse(t.out.str()); }

// With an operator the user name is agent, operator and slot suffix. The operator's case is kept
// in the user name but raised in the display name: "Kmr" and "kube-slot-12" give "qwen-Kmr-12" and
// "Qwen KMR-12". Without an operator the user name is the slot followed by "-bot".
TEST(MatrixProvisionTest, UserNamesDisplayNamesAndUserIdsFollowOperatorAgentAndSlot) {
  struct Case {
    const char* name;
    MatrixProvisionOptions options;
    std::vector<std::vector<std::string>> registered;  // display name, user name
    std::vector<std::string> mxids;
  };
  const Case cases[] = {
      {"operator and numbered slot",
       {.homeserver = "hs.example", .slots = {"vorna-slot-1"}, .operatorName = "kmr"},
       {{"Claude KMR-1", "claude-kmr-1"}},
       {"@claude-kmr-1:hs.example"}},
      {"no operator",
       {.homeserver = "hs.example", .slots = {"vorna-slot-2"}},
       {{"Claude (vorna-slot-2)", "vorna-slot-2-bot"}},
       {"@vorna-slot-2-bot:hs.example"}},
      {"operator and unnumbered slot, URL-shaped homeserver",
       {.homeserver = "https://hs.example", .slots = {"reviewer"}, .operatorName = "kmr"},
       {{"Claude (reviewer)", "claude-kmr-reviewer"}},
       {"@claude-kmr-reviewer:hs.example"}},
      {"another agent over http, two slots and the dispatcher",
       {.homeserver = "http://hs.example",
        .slots = {"kube-slot-12", "vorna-slot-3"},
        .agent = "qwen",
        .operatorName = "Kmr",
        .dispatcher = true},
       {{"Qwen KMR-12", "qwen-Kmr-12"},
        {"Qwen KMR-3", "qwen-Kmr-3"},
        {"Qwen KMR Dispatcher", "qwen-Kmr-dispatcher"}},
       {"@qwen-Kmr-12:hs.example", "@qwen-Kmr-3:hs.example", "@qwen-Kmr-dispatcher:hs.example"}},
      {"only the dispatcher",
       {.homeserver = "hs.example", .operatorName = "kmr", .dispatcher = true},
       {{"Claude KMR Dispatcher", "claude-kmr-dispatcher"}},
       {"@claude-kmr-dispatcher:hs.example"}},
      {"only one scheme is dropped",
       {.homeserver = "https://http://hs.example", .slots = {"s-1"}, .operatorName = "o"},
       {{"Claude O-1", "claude-o-1"}},
       {"@claude-o-1:hs.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    FakeMas mas;
    mas.install(t.processes);
    MatrixProvisionOptions options = c.options;
    // JSON output lets the fields be compared one by one, whatever the table layout.
    options.format = "json";
    runMatrixProvision(options, t.deps());

    std::vector<std::vector<std::string>> want;
    // An account is registered and given its token before the next one starts, so each adds two
    // neighbouring commands to the expected list.
    for (const auto& r : c.registered) {
      want.push_back(
          masArgv({"register-user", "--yes", "--no-admin", "--display-name", r[0], r[1]}));
      want.push_back(masArgv({"issue-compatibility-token", r[1]}));
    }
    EXPECT_EQ(t.processes.argvs(), want);
    const JsonMap printed = printedJson(t);
    // Has to stop the test on a mismatch, because the loop below indexes `printed` by the expected
    // count.
    ASSERT_EQ(printed.size(), c.mxids.size());
    for (size_t i = 0; i < c.mxids.size(); ++i) {
      EXPECT_EQ(printed[i]["username"], c.registered[i][1]);
      EXPECT_EQ(printed[i]["mxid"], c.mxids[i]);
      // A new `FakeMas` starts counting at zero, so the account at index i holds token number i +
      // 1.
      EXPECT_EQ(printed[i]["token"],
                FakeMas::tokenFor(c.registered[i][1], static_cast<int>(i) + 1));
      EXPECT_EQ(printed[i]["created"], true);
    }
    // The dispatcher follows the slots, so it is the last entry when requested. A case without it
    // needs at least one slot for `back()`.
    EXPECT_EQ(printed.back()["slot"],
              c.options.dispatcher ? "vorna-dispatcher" : c.options.slots.back());
  }
}

// An operator alone selects no account, and an empty agent is refused for slots and dispatcher
// alike. No kubectl answer is installed, as no call is expected.
TEST(MatrixProvisionTest, ChecksComeBeforeAnyKubectlCall) {
  struct Case {
    MatrixProvisionOptions options;
    const char* error;
  };
  const Case cases[] = {
      {{}, "at least one --slot or --dispatcher is required"},
      {{.operatorName = "kmr"}, "at least one --slot or --dispatcher is required"},
      {{.dispatcher = true}, "--dispatcher requires --operator"},
      {{.slots = {"vorna-slot-1"}, .agent = ""}, "--agent must not be empty"},
      {{.agent = "", .operatorName = "kmr", .dispatcher = true}, "--agent must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestDeps t;
    EXPECT_EQ(errorOf([&] { runMatrixProvision(c.options, t.deps()); }), c.error);
    // The recorded commands show that a refused run changed nothing on the server.
    EXPECT_TRUE(t.processes.commands().empty());
    EXPECT_EQ(t.out.str(), "");
  }
}

// Registration of "claude-kmr-1" fails as a duplicate, which the run reports as "no" under CREATED
// and follows with a token request as usual.
TEST(MatrixProvisionTest, AnExistingUserKeepsItsAccountAndGetsAFreshToken) {
  TestDeps t;
  FakeMas mas;
  mas.users = {"claude-kmr-1"};
  mas.install(t.processes);
  runMatrixProvision(
      {.homeserver = "hs", .slots = {"vorna-slot-1", "vorna-slot-2"}, .operatorName = "kmr"},
      t.deps());
  // The columns are padded to 20, 20, 8 and 45 characters with one space between them; the token
  // ends the line unpadded.
  EXPECT_EQ(t.out.str(),
            "SLOT                 USERNAME             CREATED  MXID                             "
            "             TOKEN\n" +
                std::string(120, '-') +
                "\n"
                "vorna-slot-1         claude-kmr-1         no       @claude-kmr-1:hs              "
                "                mct_claude_kmr_1_1\n"
                "vorna-slot-2         claude-kmr-2         yes      @claude-kmr-2:hs              "
                "                mct_claude_kmr_2_2\n");
  EXPECT_EQ(t.err.str(), "");
}

// The comparison is case-sensitive, and an unknown format such as "yaml" falls back to the table
// instead of failing.
TEST(MatrixProvisionTest, OnlyTheExactFormatJsonPrintsJson) {
  const struct {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"table", false}, {"yaml", false}};
  // Slot and user name have 23 characters each, three more than their columns. The seven-character
  // user ID needs 38 spaces to fill its 45. `saved` stays false, so the table shows the token in
  // full.
  const std::vector<ProvisionResult> results = {
      {"a-very-long-slot-name-x", "a-very-long-user-name-x", "@u:<hs>", "mct_1", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string printed = renderProvisionResults(results, c.format);
    if (c.json) {
      EXPECT_EQ(printed,
                "[\n"
                "  {\n"
                "    \"slot\": \"a-very-long-slot-name-x\",\n"
                "    \"username\": \"a-very-long-user-name-x\",\n"
                "    \"mxid\": \"@u:\\u003chs\\u003e\",\n"
                "    \"token\": \"mct_1\",\n"
                "    \"created\": true\n"
                "  }\n"
                "]\n");
    } else {
      // A longer value is not cut and pushes the rest of the line right.
      EXPECT_TRUE(
          printed.ends_with("\na-very-long-slot-name-x a-very-long-user-name-x yes      @u:<hs>" +
                            std::string(38, ' ') + " mct_1\n"))
          << printed;
    }
  }
}

// The error names the account, then the step, then the failure, then the trimmed tool output. The
// scripted answers are keyed by user name, which decides where the run stops.
TEST(MatrixProvisionTest, TheFirstFailureStopsTheRunWithItsStepAndTheToolOutput) {
  struct Case {
    const char* name;
    std::map<std::string, sys::ProcessResult> registerAnswers, tokenAnswers;
    bool dispatcher;
    std::string error;
    size_t calls;  // kubectl runs before the run stopped
  };
  const std::string kAccount = "slot vorna-slot-2: ";
  // A finished account costs two calls. Failing to register the second slot therefore stops after
  // 2 + 1 = 3, failing to get its token after 4, and failing to register the dispatcher behind
  // three slots after 6 + 1 = 7. A bare "mct_" with nothing after it does not count as a token.
  const Case cases[] = {
      {"register fails",
       {{"claude-kmr-2", processFailure(1, "  Error: database is locked\n\n")}},
       {},
       false,
       kAccount + "register \"claude-kmr-2\": register-user \"claude-kmr-2\": exit status 1\n"
                  "Error: database is locked",
       3},
      {"register killed",
       {{"claude-kmr-2",
         [] {
           // Stands for a process ended by signal 9, which is reported as "signal: killed" in
           // place of an exit status. It printed nothing, so the message ends right after its line
           // break.
           sys::ProcessResult r;
           r.status = {-1, 9};
           return r;
         }()}},
       {},
       false,
       kAccount + "register \"claude-kmr-2\": register-user \"claude-kmr-2\": signal: killed\n",
       3},
      {"token command fails, its token is masked",
       {},
       {{"claude-kmr-2",
         processFailure(2, "error: session store down\n", "issued mct_leaked_abc then failed\n")}},
       false,
       kAccount +
           "issue token for \"claude-kmr-2\": issue-compatibility-token \"claude-kmr-2\": exit "
           "status 2\nissued [redacted token] then failed\nerror: session store down",
       4},
      {"no token printed",
       {},
       {{"claude-kmr-2", processOutput("INFO all fine\n", "mct_ \n")}},
       false,
       kAccount +
           "issue token for \"claude-kmr-2\": issue-compatibility-token \"claude-kmr-2\": no "
           "mct_ token found in output:\nINFO all fine\nmct_",
       4},
      {"dispatcher account",
       {{"claude-kmr-dispatcher", processFailure(1, "boom\n")}},
       {},
       true,
       "dispatcher: register \"claude-kmr-dispatcher\": register-user \"claude-kmr-dispatcher\": "
       "exit status 1\nboom",
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDeps t;
    FakeMas mas;
    mas.registerAnswers = c.registerAnswers;
    mas.tokenAnswers = c.tokenAnswers;
    mas.install(t.processes);
    // The dispatcher case fails after all three slots; the others at the second slot.
    const std::vector<std::string> slots = {"vorna-slot-1", "vorna-slot-2", "vorna-slot-3"};
    const std::string error = errorOf([&] {
      runMatrixProvision(
          {.homeserver = "hs", .slots = slots, .operatorName = "kmr", .dispatcher = c.dispatcher},
          t.deps());
    });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find("mct_leaked"), std::string::npos);
    EXPECT_EQ(t.processes.commands().size(), c.calls);
    // The first slot had succeeded by then, yet its result is not printed: output waits for the
    // whole run.
    EXPECT_EQ(t.out.str(), "");
  }
}

// A start failure takes the place of the exit status in the message. With no tool output to add,
// the text ends in a line break.
TEST(MatrixProvisionTest, KubectlThatCannotStartIsARegisterFailure) {
  TestDeps t;
  t.processes.missing("kubectl");
  EXPECT_EQ(errorOf([&] {
              runMatrixProvision({.homeserver = "hs", .slots = {"vorna-slot-1"}}, t.deps());
            }),
            "slot vorna-slot-1: register \"vorna-slot-1-bot\": register-user "
            "\"vorna-slot-1-bot\": exec: \"kubectl\": executable file not found in $PATH\n");
}

// Standard error is sent into the captured standard output, so log lines, errors and the token
// reach the parser as one text.
TEST(MatrixProvisionTest, RunsInTheGivenNamespaceWithCombinedOutputAndNoInput) {
  TestDeps t;
  FakeMas mas;
  mas.install(t.processes);
  runMatrixProvision({.kubeNamespace = "chat", .homeserver = "hs", .slots = {"s"}}, t.deps());
  const auto commands = t.processes.commands();
  // One slot makes two commands, one to register and one for the token.
  ASSERT_EQ(commands.size(), 2u);
  for (const auto& command : commands) {
    EXPECT_EQ(command.argv[3], "chat");
    EXPECT_EQ(command.err.kind(), sys::OutputTarget::Kind::kStdout);
    EXPECT_EQ(command.out.kind(), sys::OutputTarget::Kind::kCapture);
    EXPECT_FALSE(command.stdinData.has_value());
  }
}

TEST(MatrixProvisionTest, SaveMergesMatrixValuesAndAFailedSaveOnlyWarns) {
  testing::IdentityFixtureEnv files;
  const auto path = files.root() / "credentials.json";
  {
    // The inner scope closes the stream, so the content is on disk before the permissions are set
    // and the run reads it.
    std::ofstream(path) << R"({"vorna-slot-1":{"forgejo_token":"f1","forgejo_username":"bot1",)"
                           R"("matrix_token":"old"},"zz":{"matrix_token":"z"}})";
  }
  // Mode 0644 lets others read the file, which gives the save something to tighten.
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  const MatrixProvisionOptions options = {.homeserver = "hs",
                                          .slots = {"vorna-slot-1"},
                                          .operatorName = "kmr",
                                          .dispatcher = true,
                                          .format = "json",
                                          .save = true};
  TestDeps t;
  t.slot.vars["VORNA_CREDENTIALS_PATH"] = path.string();
  FakeMas mas;
  mas.install(t.processes);
  runMatrixProvision(options, t.deps());
  // Only the Matrix values of the provisioned accounts change: the forgejo fields and the
  // unrelated "zz" entry survive, "old" is replaced, and the missing dispatcher entry is added.
  EXPECT_EQ(testing::IdentityFixtureEnv::read(path),
            "{\n"
            "  \"vorna-dispatcher\": {\n"
            "    \"matrix_token\": \"mct_claude_kmr_dispatcher_2\",\n"
            "    \"matrix_mxid\": \"@claude-kmr-dispatcher:hs\"\n"
            "  },\n"
            "  \"vorna-slot-1\": {\n"
            "    \"forgejo_token\": \"f1\",\n"
            "    \"forgejo_username\": \"bot1\",\n"
            "    \"matrix_token\": \"mct_claude_kmr_1_1\",\n"
            "    \"matrix_mxid\": \"@claude-kmr-1:hs\"\n"
            "  },\n"
            "  \"zz\": {\n"
            "    \"matrix_token\": \"z\"\n"
            "  }\n"
            "}\n");
  // The first save made the file owner-only, and said so once.
  EXPECT_EQ(t.err.str(), tightenedNote(path.string(), 0644));

  // A credentials path below a regular file cannot be written: each account warns, and the
  // run still prints both.
  TestDeps blocked;
  blocked.slot.vars["VORNA_CREDENTIALS_PATH"] = (path / "nested.json").string();
  FakeMas other;
  other.install(blocked.processes);
  runMatrixProvision(options, blocked.deps());
  EXPECT_EQ(printedJson(blocked).size(), 2u);
  const std::string warnings = blocked.err.str();
  EXPECT_TRUE(warnings.starts_with("warning: could not save credentials for vorna-slot-1: "))
      << warnings;
  EXPECT_NE(warnings.find("\nwarning: could not save credentials for vorna-dispatcher: "),
            std::string::npos)
      << warnings;
  // Each issued token starts with "mct_", so this shows that none slips into a warning.
  EXPECT_EQ(warnings.find("mct_"), std::string::npos) << warnings;
}

}  // namespace
}  // namespace vorna::matrix
