// `vorna matrix-send`, `matrix-read`, `matrix-rooms` against the stand-in homeserver, and
// `vorna matrix provision` against the stand-in kubectl's mas-cli.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "standins/homeserver.h"
#include "support/kubectl_standin.h"
#include "support/sandbox.h"
#include "support/test_util.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

constexpr const char* kMe = "@slot:hs";
// Distinctive enough to search for: expectFailure looks for this text in the error output to prove
// that a failure doesn't reveal the token.
constexpr const char* kToken = "tok-slot-secret";
constexpr const char* kApi = "/_matrix/client/v3/";
// 2026-01-01T00:00:00Z; the sandbox's local time is UTC+05:30.
constexpr int64_t kStartMillis = 1767225600000;

// Gives the chat commands a homeserver, a token and one joined room, !abc:hs, which has the alias
// #ops:hs and no name. The address and token reach the binary through the sandbox's environment,
// so a test changes them there or with flags, then checks both the printed result and the requests
// the homeserver recorded.
class MatrixTest : public ::testing::Test {
 protected:
  MatrixTest() {
    sandbox_.setEnv("VORNA_HOMESERVER_URL", homeserver_.url());
    sandbox_.setEnv("MATRIX_TOKEN", kToken);
    // The sign in a POSIX TZ value is reversed: -5:30 means five and a half hours east of UTC, so
    // midnight UTC is printed as 05:30:00.
    sandbox_.setEnv("TZ", "XST-5:30");
    homeserver_.addUser(kToken, kMe);
    homeserver_.createRoom("!abc:hs", "", "#ops:hs");
    // The join is itself an event in the room. It takes the first event ID and counts toward the
    // limit when messages are read.
    homeserver_.join("!abc:hs", kMe);
  }

  RunResult vorna(std::vector<std::string> args, std::string stdinData = {}) {
    return runVorna(sandbox_, std::move(args), std::move(stdinData));
  }

  // The frame's failure, which never shows the token.
  static void expectFailure(const RunResult& result, const std::string& message) {
    expectFrameFailure(result, message);
    EXPECT_EQ(result.err.find(kToken), std::string::npos) << result.err;
  }

  // Requires an empty error stream as well as exit code 0, so a warning fails it. Tests that
  // expect a note or warning check the exit code themselves.
  static void expectOk(const RunResult& result) {
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }

  Sandbox sandbox_;
  standins::Homeserver homeserver_;
};

TEST_F(MatrixTest, SendPutsATextMessageIntoTheEscapedRoomAndPrintsTheEventId) {
  // A fixed clock gives both messages the same known time, so the matrix-read at the end can be
  // compared as exact text.
  homeserver_.setClock([] { return kStartMillis; });
  const RunResult first = vorna({"matrix-send", "!abc:hs", "--body", "Hello <all> & \"you\""});
  expectOk(first);
  const RunResult second = vorna({"matrix-send", "#ops:hs", "--stdin"}, "line 1\nline 2\n");
  expectOk(second);
  // The join was the room's first event.
  EXPECT_EQ(first.out, "$2\n");
  EXPECT_EQ(second.out, "$3\n");

  // The alias is resolved through the room directory: the send goes to the room's ID.
  const auto requests = homeserver_.requests();
  const auto sent = homeserver_.sent();
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The ! of the room ID is escaped as %21 and the # of the alias as %23, while the colon stays as
  // it is. The transaction ID is the last path segment and is generated per send, so it is taken
  // from the record.
  EXPECT_EQ(requests[0].target,
            std::string(kApi) + "rooms/%21abc:hs/send/m.room.message/" + sent[0].txnId);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].target, std::string(kApi) + "directory/room/%23ops:hs");
  EXPECT_EQ(requests[2].target,
            std::string(kApi) + "rooms/%21abc:hs/send/m.room.message/" + sent[1].txnId);
  for (const auto& r : requests) EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);
  EXPECT_EQ(sent[0].body, R"({"body":"Hello \u003call\u003e \u0026 \"you\"","msgtype":"m.text"})");
  EXPECT_EQ(sent[1].body, R"({"body":"line 1\nline 2\n","msgtype":"m.text"})");
  // Two sends in quick succession are two transactions (nanoseconds since the epoch).
  EXPECT_NE(sent[0].txnId, sent[1].txnId);
  for (const auto& s : sent) {
    // Nanoseconds since the epoch have 19 digits, for example 1767225600000000000. A value in
    // milliseconds would have 13 and fail here.
    EXPECT_GE(s.txnId.size(), 19u) << s.txnId;
    EXPECT_EQ(s.txnId.find_first_not_of("0123456789"), std::string::npos) << s.txnId;
  }

  const RunResult read = vorna({"matrix-read", "!abc:hs"});
  expectOk(read);
  EXPECT_EQ(read.out,
            "[05:30:00] @slot:hs: Hello <all> & \"you\"\n"
            "[05:30:00] @slot:hs: line 1\n  | line 2\n  | \n");
}

TEST_F(MatrixTest, SendChecksTheBodyBeforeTheTokenAndSendsNothingOnAFailedCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdinData;
    bool token;
    std::string message;
  };
  // "no body, no token" breaks two rules at once and expects the message about the body, which
  // proves that the body is checked first. "no token" then has a valid body, so the check gets as
  // far as the token.
  const Case cases[] = {
      {"both sources",
       {"matrix-send", "!abc:hs", "--body", "x", "--stdin"},
       "y",
       true,
       "--body and --stdin are mutually exclusive"},
      {"empty stdin",
       {"matrix-send", "!abc:hs", "--stdin"},
       "",
       true,
       "message body is empty; use --body or --stdin"},
      {"no body, no token",
       {"matrix-send", "!abc:hs"},
       "",
       false,
       "message body is empty; use --body or --stdin"},
      {"no token",
       {"matrix-send", "!abc:hs", "--body", "x"},
       "",
       false,
       "no Matrix token found; set MATRIX_TOKEN, run 'vorna matrix provision --save', or set "
       "MATRIX_BOT_TOKEN"},
      {"no room", {"matrix-send", "--body", "x"}, "", true, "accepts 1 arg(s), received 0"},
      {"two rooms", {"matrix-read", "!a:hs", "!b:hs"}, "", true, "accepts 1 arg(s), received 2"},
      {"rooms takes no argument",
       {"matrix-rooms", "extra"},
       "",
       true,
       "unknown command \"extra\" for \"vorna matrix-rooms\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both branches are needed because the sandbox is shared by the cases: a variable removed for
    // one would still be missing in the next.
    if (c.token) {
      sandbox_.setEnv("MATRIX_TOKEN", kToken);
    } else {
      sandbox_.unsetEnv("MATRIX_TOKEN");
    }
    expectFailure(vorna(c.args, c.stdinData), c.message);
  }
  EXPECT_TRUE(homeserver_.requests().empty());
}

TEST_F(MatrixTest, HomeserverRefusalsBadAnswersAndNoAnswerAreReported) {
  // Created without a join, so the homeserver knows the room but refuses a send from this user.
  // The refusal's JSON body is passed on unchanged in the error.
  homeserver_.createRoom("!closed:hs");
  expectFailure(
      vorna({"matrix-send", "!closed:hs", "--body", "x"}),
      R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN","error":"User not in room"})");
  // An alias the directory does not know: nothing is sent or read.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"matrix-send", "#nowhere:hs", "--body", "x"},
        {"matrix-read", "#nowhere:hs"}}) {
    expectFailure(
        vorna(args),
        R"(Matrix returned HTTP 404: {"errcode":"M_NOT_FOUND","error":"Room alias not found"})");
  }
  // Covers the refused send as well as the unknown alias: a message the homeserver turned down is
  // not listed as sent.
  EXPECT_TRUE(homeserver_.sent().empty());

  // Replaces the answer for this path with a 200 whose body isn't JSON, so the failure has to come
  // from parsing and not from the status. The rest of the message is the parser's own wording, so
  // just its start is compared.
  homeserver_.answerWith("GET", std::string(kApi) + "joined_rooms", 200, "<html>oops</html>");
  const RunResult garbled = vorna({"matrix-rooms"});
  EXPECT_EQ(garbled.exitCode, 1);
  EXPECT_TRUE(garbled.err.starts_with("Error: parsing response: ")) << garbled.err;

  const int port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The address is given with a trailing slash, and the expected URL still has a single slash
  // before _matrix, so the command removes it before appending the path.
  const RunResult down = vorna({"matrix-read", "!abc:hs", "--homeserver", base + "/"});
  expectFailure(down, "Get \"" + base + kApi +
                          "rooms/%21abc:hs/messages?dir=b&limit=50\": Couldn't connect to server");
}

TEST_F(MatrixTest, ReadPrintsTheThreeMessagesAmongTheLast50EventsOldestFirstInLocalTime) {
  // Held by a shared pointer because the clock function is stored in homeserver_, a fixture member
  // that outlives this test's local variables.
  auto minute = std::make_shared<int64_t>(0);
  // Event k (the join was event 0) carries the time 00:00:00Z + k * 61 s.
  homeserver_.setClock([minute] { return kStartMillis + 61000 * ++*minute; });
  // The room ends up with 52 events, 0 to 51, so the last 50 are 2 to 51 and this message falls
  // just outside them.
  homeserver_.postMessage("!abc:hs", "@old:hs", "too old");  // event 1
  // Fills the room with events that aren't messages, topics and memberships in turn. The topic
  // content has a "body" field, so a reader that looked for a body and ignored the event type
  // would print "no".
  auto state = [&](int count) {
    for (int i = 0; i < count; ++i) {
      homeserver_.postEvent("!abc:hs", "@ann:hs", i % 2 ? "m.room.member" : "m.room.topic",
                            i % 2 ? R"({"membership":"join"})" : R"({"topic":"t","body":"no"})");
    }
  };
  state(20);                                                           // events 2..21
  homeserver_.postMessage("!abc:hs", "@ann:hs", "one");                // 22
  state(10);                                                           // 23..32
  homeserver_.postMessage("!abc:hs", "@bob:hs", "two <b>");            // 33
  state(12);                                                           // 34..45
  homeserver_.postMessage("!abc:hs", "@ann:hs", "three", "m.notice");  // 46
  state(5);                                                            // 47..51

  const RunResult result = vorna({"matrix-read", "#ops:hs"});
  expectOk(result);
  // The limit counts events and not messages, so a read of 50 yields three lines. The request asks
  // backwards from the newest event (dir=b), and the output turns that around. A message of type
  // m.notice is printed like the others.
  EXPECT_EQ(result.out,
            "[05:52:22] @ann:hs: one\n"
            "[06:03:33] @bob:hs: two <b>\n"
            "[06:16:46] @ann:hs: three\n");
  ASSERT_EQ(homeserver_.requests().size(), 2u);
  EXPECT_EQ(homeserver_.requests()[0].target, std::string(kApi) + "directory/room/%23ops:hs");
  EXPECT_EQ(homeserver_.requests()[1].target,
            std::string(kApi) + "rooms/%21abc:hs/messages?dir=b&limit=50");

  // A limit of 100 covers all 52 events, so the message left out before now comes first. The room
  // is given by its ID, so no alias lookup precedes the read and this is the third request in
  // total.
  const RunResult more = vorna({"matrix-read", "!abc:hs", "--limit", "100"});
  expectOk(more);
  EXPECT_TRUE(more.out.starts_with("[05:31:01] @old:hs: too old\n[05:52:22]")) << more.out;
  EXPECT_EQ(homeserver_.requests()[2].target,
            std::string(kApi) + "rooms/%21abc:hs/messages?dir=b&limit=100");
}

TEST_F(MatrixTest, RoomsListsJoinedRoomsWithNamesWhereTheyCanBeFetched) {
  homeserver_.createRoom("!named:hs", "Ops & CI");
  homeserver_.createRoom("!broken:hs", "Hidden");
  // The user doesn't join this one, so it must be missing from the output, and its name must not
  // be requested.
  homeserver_.createRoom("!other:hs", "Not mine");
  homeserver_.join("!named:hs", kMe);
  homeserver_.join("!broken:hs", kMe);
  // The name request for this one room fails with a 500. The room is still listed, by its ID
  // alone, and the command succeeds.
  homeserver_.answerWith("GET", std::string(kApi) + "rooms/%21broken:hs/state/m.room.name/", 500,
                         R"({"errcode":"M_UNKNOWN"})");

  const RunResult result = vorna({"matrix-rooms"});
  expectOk(result);
  // The rooms are in order of their IDs, although !named was joined before !broken. A room without
  // a name gets no trailing spaces.
  EXPECT_EQ(result.out, "!abc:hs\n!broken:hs\n!named:hs  Ops & CI\n");
  std::vector<std::string> targets;
  for (const auto& r : homeserver_.requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.authorization, std::string("Bearer ") + kToken);
    targets.push_back(r.target);
  }
  EXPECT_EQ(targets, (std::vector<std::string>{
                         std::string(kApi) + "joined_rooms",
                         std::string(kApi) + "rooms/%21abc:hs/state/m.room.name/",
                         std::string(kApi) + "rooms/%21broken:hs/state/m.room.name/",
                         std::string(kApi) + "rooms/%21named:hs/state/m.room.name/",
                     }));
}

// --- matrix provision ---

const std::vector<std::string> kMas = {
    "exec", "-n",      "matrix", "deployment/matrix-matrix-authentication-service",
    "--",   "mas-cli", "manage"};

// Builds the full argument list expected in a kubectl call: the fixed exec prefix followed by the
// mas-cli subcommand and its arguments. Index 2 is the value after -n, so replacing it changes the
// namespace.
std::vector<std::string> mas(std::vector<std::string> tool, const std::string& ns = "matrix") {
  std::vector<std::string> args = kMas;
  args[2] = ns;
  args.insert(args.end(), tool.begin(), tool.end());
  return args;
}

class MatrixProvisionTest : public MatrixTest {
 protected:
  MatrixProvisionTest() : state_(installKubectlStandin(sandbox_)) {
    sandbox_.setEnv("VORNA_HOMESERVER_DOMAIN", "truv.test");
  }

  std::filesystem::path masFile(const std::string& kind, const std::string& user) const {
    return state_ / "mas" / kind / user;
  }
  void setMas(const std::string& kind, const std::string& user, const std::string& text) {
    sandbox_.writeFile(masFile(kind, user), text);
  }
  // The tokens the stand-in issued for a user, oldest first.
  std::vector<std::string> tokens(const std::string& user) const {
    std::vector<std::string> out;
    // A user without a token file has been issued nothing, so the result is empty and not an
    // error.
    if (!std::filesystem::exists(masFile("tokens", user))) return out;
    std::string text = sandbox_.readFile(masFile("tokens", user));
    // Takes one token per line: the text from `at` up to the newline, then on to the character
    // after it. A rerun appends, so the last element is the newest token.
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : kubectlCalls(state_)) out.push_back(call.args);
    return out;
  }

  std::filesystem::path state_;
};

TEST_F(MatrixProvisionTest, ProvisionsSlotsAndTheDispatcherAndPrintsTheTable) {
  // This account exists before the run, so its row says "no" under CREATED. It still gets a
  // register call and a new token.
  setMas("users", "claude-kmr-reviewer", "Claude (reviewer)");
  const RunResult result =
      vorna({"matrix", "provision", "--operator", "kmr", "--slot", "vorna-slot-1", "--slot",
             "reviewer", "--dispatcher", "--homeserver", "https://hs.example", "ignored"});
  expectOk(result);
  // Accounts are handled one after the other, register and then token, with the slots in the order
  // of their flags and the dispatcher last. With an operator, vorna-slot-1 shortens to its number,
  // claude-kmr-1, while a name without that prefix is kept whole, as in claude-kmr-reviewer.
  EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{
                         mas({"register-user", "--yes", "--no-admin", "--display-name",
                              "Claude KMR-1", "claude-kmr-1"}),
                         mas({"issue-compatibility-token", "claude-kmr-1"}),
                         mas({"register-user", "--yes", "--no-admin", "--display-name",
                              "Claude (reviewer)", "claude-kmr-reviewer"}),
                         mas({"issue-compatibility-token", "claude-kmr-reviewer"}),
                         mas({"register-user", "--yes", "--no-admin", "--display-name",
                              "Claude KMR Dispatcher", "claude-kmr-dispatcher"}),
                         mas({"issue-compatibility-token", "claude-kmr-dispatcher"}),
                     }));
  const auto t1 = tokens("claude-kmr-1"), t2 = tokens("claude-kmr-reviewer"),
             t3 = tokens("claude-kmr-dispatcher");
  ASSERT_EQ(t1.size(), 1u);
  ASSERT_EQ(t2.size(), 1u);
  ASSERT_EQ(t3.size(), 1u);
  // The columns have minimum widths and don't cut text. claude-kmr-dispatcher has 21 characters in
  // a column of 20, so the rest of its row moves one place to the right. The domain in the IDs is
  // the --homeserver value without its scheme.
  EXPECT_EQ(result.out,
            "SLOT                 USERNAME             CREATED  MXID                         "
            "                 TOKEN\n" +
                std::string(120, '-') +
                "\n"
                "vorna-slot-1         claude-kmr-1         yes      @claude-kmr-1:hs.example   "
                "                   " +
                t1[0] +
                "\n"
                "reviewer             claude-kmr-reviewer  no       "
                "@claude-kmr-reviewer:hs.example               " +
                t2[0] +
                "\n"
                "vorna-dispatcher     claude-kmr-dispatcher yes      "
                "@claude-kmr-dispatcher:hs.example             " +
                t3[0] + "\n");
  // Without --save nothing is written.
  EXPECT_FALSE(std::filesystem::exists(sandbox_.home() / ".config/vorna/credentials.json"));
}

TEST_F(MatrixProvisionTest, JsonOnlyForTheExactFormatNameAndTheDomainFromTheDeployment) {
  // Without --operator the username is the slot's name plus "-bot" and the display name is the
  // slot's name in brackets. The mxid takes its domain from VORNA_HOMESERVER_DOMAIN, as no
  // --homeserver is given.
  const RunResult json = vorna(
      {"matrix", "provision", "--slot", "vorna-slot-2", "--format", "json", "--namespace", "chat"});
  expectOk(json);
  const auto issued = tokens("vorna-slot-2-bot");
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(json.out,
            "[\n"
            "  {\n"
            "    \"slot\": \"vorna-slot-2\",\n"
            "    \"username\": \"vorna-slot-2-bot\",\n"
            "    \"mxid\": \"@vorna-slot-2-bot:truv.test\",\n"
            "    \"token\": \"" +
                issued[0] +
                "\",\n"
                "    \"created\": true\n"
                "  }\n"
                "]\n");
  EXPECT_EQ(calls()[0], mas({"register-user", "--yes", "--no-admin", "--display-name",
                             "Claude (vorna-slot-2)", "vorna-slot-2-bot"},
                            "chat"));

  // A rerun: the account exists, a second token is issued; upper-case JSON prints the table.
  const RunResult table = vorna(
      {"matrix", "provision", "--slot", "vorna-slot-2", "--format", "JSON", "--namespace", "chat"});
  expectOk(table);
  const auto again = tokens("vorna-slot-2-bot");
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(again[0], again[1]);
  EXPECT_TRUE(table.out.starts_with("SLOT ")) << table.out;
  // The table has to show the token issued by this run, again[1], and not the one from the first
  // run, and it has to report the account as not created.
  EXPECT_TRUE(
      table.out.ends_with("\nvorna-slot-2         vorna-slot-2-bot     no       "
                          "@vorna-slot-2-bot:truv.test                   " +
                          again[1] + "\n"))
      << table.out;
}

TEST_F(MatrixProvisionTest, ASecondSlotFailureStopsTheRunAndPrintsNoTable) {
  // The tool's output ends in two newlines, which are trimmed from the message expected below.
  setMas("register-fails", "claude-kmr-2",
         "2026-01-01T00:00:00Z ERROR mas_cli: database is locked\n\n");
  // The save flag is set to show that a slot is saved as soon as it is done. Saving after the last
  // slot would lose the first token when the second one fails.
  const RunResult result =
      vorna({"matrix", "provision", "--operator", "kmr", "--slot", "vorna-slot-1", "--slot",
             "vorna-slot-2", "--slot", "vorna-slot-3", "--save"});
  expectFailure(result,
                "slot vorna-slot-2: register \"claude-kmr-2\": register-user \"claude-kmr-2\": "
                "exit status 1\n2026-01-01T00:00:00Z ERROR mas_cli: database is locked");
  // The first account exists with a new token (saved), the third was never touched.
  const auto first = tokens("claude-kmr-1");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(masFile("users", "claude-kmr-1")));
  EXPECT_FALSE(std::filesystem::exists(masFile("users", "claude-kmr-3")));
  // Register and token for the first slot, then the failed register for the second. A fourth call
  // would mean that the run went on after the failure.
  ASSERT_EQ(calls().size(), 3u);
  EXPECT_EQ(calls()[2], mas({"register-user", "--yes", "--no-admin", "--display-name",
                             "Claude KMR-2", "claude-kmr-2"}));
  // Compared as parsed JSON, so the file's layout doesn't matter here. The file holds the first
  // slot alone, with no entry for the one that failed.
  const JsonMap saved =
      JsonMap::parse(sandbox_.readFile(sandbox_.home() / ".config/vorna/credentials.json"));
  EXPECT_EQ(saved, JsonMap::parse(R"({"vorna-slot-1":{"matrix_token":")" + first[0] +
                                  R"(","matrix_mxid":"@claude-kmr-1:truv.test"}})"));
  // expectFailure looks for the fixed chat token, not for one issued during the run, so this one
  // needs its own check.
  EXPECT_EQ(result.err.find(first[0]), std::string::npos);
}

TEST_F(MatrixProvisionTest, TokenFailuresAndMissingToolsNameTheStepAndTheOutput) {
  struct Case {
    const char* name;
    const char* kind;  // stand-in mode file for claude-kmr-dispatcher
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"token command fails", "token-fails", "Error: session store unavailable\n",
       "dispatcher: issue token for \"claude-kmr-dispatcher\": issue-compatibility-token "
       "\"claude-kmr-dispatcher\": exit status 1\nError: session store unavailable"},
      {"no token printed", "no-token", "",
       "dispatcher: issue token for \"claude-kmr-dispatcher\": issue-compatibility-token "
       "\"claude-kmr-dispatcher\": no mct_ token found in output:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the accounts and mode files of the previous case. Otherwise token-fails would still
    // apply to the same user and hide the no-token case.
    std::filesystem::remove_all(state_ / "mas");
    setMas(c.kind, "claude-kmr-dispatcher", c.text);
    const RunResult result = vorna({"matrix", "provision", "--operator", "kmr", "--dispatcher"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Error: " + c.message)) << result.err;
  }
  // No kubectl on the search path at all.
  sandbox_.setEnv("PATH", (sandbox_.root() / "empty").string());
  expectFailure(vorna({"matrix", "provision", "--slot", "s-1"}),
                "slot s-1: register \"s-1-bot\": register-user \"s-1-bot\": exec: \"kubectl\": "
                "executable file not found in $PATH\n");
}

TEST_F(MatrixProvisionTest, ChecksRunBeforeAnyKubectlCall) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The second case shows that a stray argument doesn't count as a slot. The third has a valid
  // slot, yet the missing operator stops the run before that slot is registered, as the empty call
  // list at the end confirms.
  const Case cases[] = {
      {{"matrix", "provision"}, "at least one --slot or --dispatcher is required"},
      {{"matrix", "provision", "--operator", "kmr", "x"},
       "at least one --slot or --dispatcher is required"},
      {{"matrix", "provision", "--slot", "vorna-slot-1", "--dispatcher"},
       "--dispatcher requires --operator"},
      {{"matrix", "provision", "--slot", "vorna-slot-1", "--agent", ""},
       "--agent must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    expectFailure(vorna(c.args), c.message);
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(MatrixProvisionTest, SaveKeepsTheForgeValuesAndTheSlotThenChatsWithItsNewToken) {
  // The slot already has an entry with other credentials. The save has to add the Matrix values to
  // it and not replace it.
  sandbox_.writeFile("home/.config/vorna/credentials.json",
                     R"({"vorna-slot-1":{"forgejo_token":"forge-1","forgejo_username":"bot-1"}})");
  const RunResult result =
      vorna({"matrix", "provision", "--operator", "kmr", "--slot", "vorna-slot-1", "--dispatcher",
             "--save", "--format", "json", "--homeserver", "hs"});
  expectOk(result);
  // at(0) throws if no token was issued, which fails the test here instead of reading past the end
  // of an empty vector.
  const std::string slotToken = tokens("claude-kmr-1").at(0);
  const std::string dispatcherToken = tokens("claude-kmr-dispatcher").at(0);
  // Compared as exact text, so layout and order count. The dispatcher is provisioned second but
  // comes first in the file, because the entries are sorted by name.
  EXPECT_EQ(sandbox_.readFile("home/.config/vorna/credentials.json"),
            "{\n"
            "  \"vorna-dispatcher\": {\n"
            "    \"matrix_token\": \"" +
                dispatcherToken +
                "\",\n"
                "    \"matrix_mxid\": \"@claude-kmr-dispatcher:hs\"\n"
                "  },\n"
                "  \"vorna-slot-1\": {\n"
                "    \"forgejo_token\": \"forge-1\",\n"
                "    \"forgejo_username\": \"bot-1\",\n"
                "    \"matrix_token\": \"" +
                slotToken +
                "\",\n"
                "    \"matrix_mxid\": \"@claude-kmr-1:hs\"\n"
                "  }\n"
                "}\n");

  // Inside the slot, the chat commands find the saved token without MATRIX_TOKEN.
  homeserver_.addUser(slotToken, "@claude-kmr-1:hs");
  homeserver_.join("!abc:hs", "@claude-kmr-1:hs");
  sandbox_.unsetEnv("MATRIX_TOKEN");
  // With MATRIX_TOKEN gone, this name selects the entry in the credentials file. The authorization
  // header checked below shows that the token came from that entry.
  sandbox_.setEnv("VORNA_SLOT", "vorna-slot-1");
  const RunResult rooms = vorna({"matrix-rooms"});
  expectOk(rooms);
  EXPECT_EQ(rooms.out, "!abc:hs\n");
  EXPECT_EQ(homeserver_.requests().back().authorization, "Bearer " + slotToken);
}

// Once saved, a token is not shown again in the table (only the JSON form is for machines); a
// save that failed prints it, or it would be lost. The save leaves a loose file owner-only.
TEST_F(MatrixProvisionTest, TheTableMasksSavedTokensAndShowsThoseNotSaved) {
  namespace fs = std::filesystem;
  // These permissions make mode 0644: 0400 and 0200 for the owner, 0040 for the group and 0004 for
  // others. The save has to narrow them to 0600.
  const fs::path file = sandbox_.writeFile("home/.config/vorna/credentials.json", "{}",
                                           fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read);
  RunResult result = vorna({"matrix", "provision", "--operator", "kmr", "--slot", "vorna-slot-1",
                            "--dispatcher", "--save", "--homeserver", "hs"});
  // Checks the exit code alone because the note about the file's mode is expected on the error
  // stream, which expectOk would reject.
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string slotToken = tokens("claude-kmr-1").at(0);
  const std::string dispatcherToken = tokens("claude-kmr-dispatcher").at(0);
  EXPECT_NE(result.out.find("@claude-kmr-1:hs                              ******** (saved)\n"),
            std::string::npos)
      << result.out;
  // The header, the rule and the two rows make four lines, so nothing else, such as a message
  // about the save, is mixed into the table.
  EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 4) << result.out;
  for (const std::string& token : {slotToken, dispatcherToken}) {
    EXPECT_EQ(result.out.find(token), std::string::npos) << result.out;
    EXPECT_NE(sandbox_.readFile(file).find(token), std::string::npos);
  }
  // Two entries are saved but the note appears once: after the first save the mode is already 0600
  // and there is nothing left to report.
  EXPECT_EQ(result.err, "note: " + file.string() +
                            " was open to group or others (mode 0644); it is now 0600\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A plain file stands where the path needs a folder, so the save fails whatever rights the user
  // running the test has. Permission bits alone would not stop root.
  sandbox_.writeFile("blocker", "a file, not a folder");
  sandbox_.setEnv("VORNA_CREDENTIALS_PATH", sandbox_.path("blocker/credentials.json").string());
  result = vorna({"matrix", "provision", "--slot", "vorna-slot-1", "--save"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The full token at the end of the row shows that masking depends on the save having worked and
  // not on the flag being given.
  EXPECT_NE(result.out.find(tokens("vorna-slot-1-bot").at(0) + "\n"), std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("(saved)"), std::string::npos) << result.out;
}

TEST_F(MatrixProvisionTest, AnUnwritableCredentialsFileOnlyWarns) {
  sandbox_.writeFile("blocker", "a file, not a folder");
  sandbox_.setEnv("VORNA_CREDENTIALS_PATH", sandbox_.path("blocker/credentials.json").string());
  const RunResult result =
      vorna({"matrix", "provision", "--slot", "vorna-slot-1", "--save", "--format", "json"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The reason after the colon comes from the failed file operation, so just the start is
  // compared. The count below limits the warning to one line.
  EXPECT_TRUE(result.err.starts_with("warning: could not save credentials for vorna-slot-1: "))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
  // Issued tokens begin with mct_, so searching for the prefix proves that the warning doesn't
  // contain the token that could not be saved.
  EXPECT_EQ(result.err.find("mct_"), std::string::npos) << result.err;
  // The output still parses as JSON with its one entry, so a script can read it even though the
  // save failed. The warning stays on the error stream.
  EXPECT_EQ(JsonMap::parse(result.out).size(), 1u);
}

}  // namespace
}  // namespace vorna::testing
