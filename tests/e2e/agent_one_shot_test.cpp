// agent register / deregister / done / opened-pr: the real binary against a recording relay
// and a recording dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_http_server.h"
#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

// The frame's failure shape: "Error: <message>", the usage text, the bare message; status 1.
void expectFailure(const RunResult& result, const std::string& message) {
  // The usage text between the first and the last line is not compared; standard output must stay
  // empty on failure.
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: " + message + "\n")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n" + message + "\n")) << result.err;
}

// A command line below `vorna agent` that must fail with `message`; `reachesPeer`: whether it
// sends a request before failing.
struct FailureCase {
  std::vector<std::string> args;
  std::string message;
  bool reachesPeer;
};

// GoogleTest builds a new fixture object for each test, so every test starts with its own sandbox
// and a server that has recorded no requests.
class AgentOneShotTest : public ::testing::Test {
 protected:
  // Puts "agent" in front of the arguments and runs the binary; without a cwd the choice of
  // working directory is left to runVorna.
  RunResult runAgent(const std::vector<std::string>& args,
                     std::optional<std::filesystem::path> cwd = {}) {
    std::vector<std::string> words{"agent"};
    words.insert(words.end(), args.begin(), args.end());
    return runVorna(sandbox_, words, "", std::move(cwd));
  }

  void expectFailures(const std::vector<FailureCase>& cases) {
    // Starts from what is already recorded and grows by one for each case that reaches the peer.
    // Comparing after every command pins an unexpected or absent request to the case that caused
    // it.
    size_t expectedRequests = peer_.requests().size();
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(c.message);
      expectFailure(runAgent(c.args), c.message);
      if (c.reachesPeer) ++expectedRequests;
      EXPECT_EQ(peer_.requests().size(), expectedRequests);
    }
  }

  Sandbox sandbox_;
  FakeHttpServer peer_;  // the relay or the dispatcher
};

TEST_F(AgentOneShotTest, RegisterAndDeregisterSendTheRegistration) {
  struct Case {
    std::vector<std::string> args;
    std::string method, target, body, out;
  };
  const std::string relay = peer_.url();
  // The first case omits --repo and gets the default repository. The second has a relay base
  // ending in "/", which is joined as it stands, so the target becomes "//register"; --all is
  // accepted beside --branch but adds nothing to the body, and &, < and > are escaped in the JSON
  // while the printed line shows them raw. The third gives both an issue and a branch, and both
  // are sent.
  const Case cases[] = {
      {{"register", "--relay", relay, "--issue", "12", "--url", "http://10.1.2.3:19999/wakeup"},
       "POST",
       "/register",
       R"({"repo":"lorimand/vorna","issue":12,"url":"http://10.1.2.3:19999/wakeup"})",
       "registered: relay=" + relay + " repo=lorimand/vorna url=http://10.1.2.3:19999/wakeup\n"},
      {{"deregister", "--relay", relay + "/", "--repo", "o/r", "--branch", "feat/x", "--all",
        "--url", "http://h/w?a=1&b=<2>"},
       "DELETE",
       "//register",
       R"({"repo":"o/r","branch":"feat/x","url":"http://h/w?a=1\u0026b=\u003c2\u003e"})",
       "deregistered: relay=" + relay + "/ repo=o/r url=http://h/w?a=1&b=<2>\n"},
      {{"register", "--relay", relay, "--issue", "3", "--branch", "main", "--url", "u"},
       "POST",
       "/register",
       R"({"repo":"lorimand/vorna","issue":3,"branch":"main","url":"u"})",
       "registered: relay=" + relay + " repo=lorimand/vorna url=u\n"},
  };
  // A 200 with a body and a 204 without one both count as success, and the reply text must not
  // show up in the command's output.
  peer_.on("*", "/register", FakeHttpServer::reply(200, "ignored"));
  peer_.on("*", "//register", FakeHttpServer::reply(204));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    RunResult result = runAgent(c.args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    std::vector<RecordedRequest> requests = peer_.requests();
    // Requests pile up over the loop: after case i there are i + 1 of them, and the newest is at
    // index i.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(requests[i].method, c.method);
    EXPECT_EQ(requests[i].target, c.target);
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].body, c.body);
  }
}

TEST_F(AgentOneShotTest, RelayBaseDefaultsToTheDeploymentSetting) {
  peer_.on("POST", "/register", FakeHttpServer::reply(200));
  // With no --relay flag the base comes from this variable; both the printed relay and the request
  // recorded by the peer show that it was used.
  sandbox_.setEnv("VORNA_RELAY_URL", peer_.url());
  RunResult result = runAgent({"register", "--issue", "5", "--url", "u"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "registered: relay=" + peer_.url() + " repo=lorimand/vorna url=u\n");
  EXPECT_EQ(peer_.requests("POST", "/register").size(), 1u);
}

TEST_F(AgentOneShotTest, RegisterAndDeregisterFailures) {
  const std::string relay = peer_.url();
  // --all alone does not satisfy the selector check, and issue 0 counts as not given. The reply
  // body is repeated untrimmed: " broken \n" after "HTTP 500: " yields two spaces in a row and a
  // trailing newline. The last case connects to port 1 instead of the peer, so the peer's request
  // count must not move.
  const std::vector<FailureCase> cases = {
      {{"register", "--relay", relay, "--all", "--url", "u"},
       "one of --issue or --branch is required",
       false},
      {{"deregister", "--relay", relay, "--issue", "0", "--url", "u"},
       "one of --issue or --branch is required",
       false},
      {{"register", "--relay", relay, "--issue", "4"}, "--url is required for register", false},
      {{"deregister", "--relay", relay, "--branch", "b"},
       "--url is required for deregister",
       false},
      {{"register", "--relay", relay, "--issue", "409", "--url", "u"},
       "registering: relay returned HTTP 409: exists",
       true},
      {{"deregister", "--relay", relay, "--issue", "500", "--url", "u"},
       "deregistering: relay returned HTTP 500:  broken \n",
       true},
      {{"register", "--relay", "http://127.0.0.1:1", "--issue", "1", "--url", "u"},
       "registering: Post \"http://127.0.0.1:1/register\": Couldn't connect to server",
       false},
  };
  // The status depends on the method alone: register's POST gets 409 and deregister's DELETE gets
  // 500. The issue numbers 409 and 500 in the cases only mirror that.
  peer_.on("*", "/register", [](const RecordedRequest& request) {
    return request.method == "POST" ? FakeHttpServer::reply(409, "exists")
                                    : FakeHttpServer::reply(500, " broken \n");
  });
  expectFailures(cases);
}

TEST_F(AgentOneShotTest, DoneFreesTheDetectedOrGivenSlot) {
  peer_.on("POST", "/slot/free", FakeHttpServer::reply(200, "ok"));
  // The command runs one level below the slot directory, so the name has to be found further up
  // the path: work/vorna-slot-2/tools gives vorna-slot-2.
  std::filesystem::path worktree = sandbox_.makeDir("work/vorna-slot-2/tools");

  RunResult detected = runAgent({"done", "--dispatcher-url", peer_.url()}, worktree);
  EXPECT_EQ(detected.exitCode, 0) << detected.err;
  EXPECT_EQ(detected.out, "slot vorna-slot-2 marked free\n");

  // This run starts outside the slot worktree made above, so the name can only come from --slot.
  RunResult given = runAgent({"done", "--slot", "kube-slot-1", "--dispatcher-url", peer_.url()});
  EXPECT_EQ(given.exitCode, 0) << given.err;
  EXPECT_EQ(given.out, "slot kube-slot-1 marked free\n");

  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/slot/free");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Bodies are compared as text, so key order and the lack of spaces in the JSON matter as well as
  // the values.
  EXPECT_EQ(requests[0].body, R"({"slot":"vorna-slot-2"})");
  EXPECT_EQ(requests[1].body, R"({"slot":"kube-slot-1"})");
}

TEST_F(AgentOneShotTest, OpenedPRRecordsThePullRequest) {
  peer_.on("POST", "/slot/opened-pr", FakeHttpServer::reply(200));
  RunResult result =
      runAgent({"opened-pr", "180", "--slot", "slot-1", "--dispatcher-url", peer_.url()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "slot slot-1 recorded opened PR #180\n");

  // With no --slot in the next run, the slot name is taken from this variable.
  sandbox_.setEnv("VORNA_SLOT", "vorna-slot-7");
  // A plus sign and leading zeros are accepted and the number is read as decimal: "+042" becomes
  // 42 in both the message and the body, where it is a JSON number.
  result = runAgent({"opened-pr", "+042", "--dispatcher-url", peer_.url()});
  EXPECT_EQ(result.out, "slot vorna-slot-7 recorded opened PR #42\n") << result.err;

  std::vector<RecordedRequest> requests = peer_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/slot/opened-pr");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"pr":180,"slot":"slot-1"})");
  EXPECT_EQ(requests[1].body, R"({"pr":42,"slot":"vorna-slot-7"})");
}

TEST_F(AgentOneShotTest, DispatcherNoticeFailures) {
  peer_.on("POST", "/slot/free", FakeHttpServer::reply(404, "unknown slot"));
  peer_.on("POST", "/slot/opened-pr", FakeHttpServer::reply(404, "unknown slot"));
  const std::string dispatcher = peer_.url();
  // The message ends with the directory the command ran in, which is the sandbox's work directory
  // when no cwd is passed.
  const std::string notInSlot =
      "--slot not set and could not auto-detect from path: not inside a vorna-slot-N or "
      "kube-slot-N worktree (current path: " +
      sandbox_.workDir().string() + ")";
  // An HTTP error is prefixed with "notifying dispatcher: " by done but not by opened-pr, while a
  // failed connection carries the prefix in both. The number must be positive and may not start
  // with a space, so "0", "abc" and " 7" are refused before a request is sent. The last case has
  // neither a slot nor a valid number and reports the slot, which fixes the order of the two
  // checks.
  const std::vector<FailureCase> cases = {
      {{"done", "--slot", "ghost", "--dispatcher-url", dispatcher},
       "notifying dispatcher: HTTP 404: unknown slot",
       true},
      {{"opened-pr", "9", "--slot", "ghost", "--dispatcher-url", dispatcher},
       "HTTP 404: unknown slot",
       true},
      {{"done", "--slot", "s", "--dispatcher-url", "http://127.0.0.1:1"},
       "notifying dispatcher: Post \"http://127.0.0.1:1/slot/free\": Couldn't connect to server",
       false},
      {{"opened-pr", "9", "--slot", "s", "--dispatcher-url", "http://127.0.0.1:1"},
       "notifying dispatcher: Post \"http://127.0.0.1:1/slot/opened-pr\": Couldn't connect to "
       "server",
       false},
      {{"opened-pr", "0", "--slot", "s", "--dispatcher-url", dispatcher},
       "pr must be a positive integer, got \"0\"",
       false},
      {{"opened-pr", "abc", "--slot", "s", "--dispatcher-url", dispatcher},
       "pr must be a positive integer, got \"abc\"",
       false},
      {{"opened-pr", " 7", "--slot", "s", "--dispatcher-url", dispatcher},
       "pr must be a positive integer, got \" 7\"",
       false},
      {{"done", "--dispatcher-url", dispatcher}, notInSlot, false},
      {{"opened-pr", "abc", "--dispatcher-url", dispatcher}, notInSlot, false},
  };
  // Two of the cases, the 404 replies, reach the peer, so its count ends at 2.
  expectFailures(cases);
}

TEST_F(AgentOneShotTest, HelpShowsTheSharedFlags) {
  // The setting must appear as the default of --relay in the help text; no request is made to this
  // host.
  sandbox_.setEnv("VORNA_RELAY_URL", "http://relay.test");
  RunResult result = runAgent({"deregister", "--help"});
  EXPECT_EQ(result.exitCode, 0);
  // Padding is part of each match. Descriptions start 18 characters after the beginning of the
  // flag: "--branch string" takes 15 plus three spaces, "--relay string" 14 plus four.
  for (const char* line : {
           "Deregister a wakeup URL from the relay (one-shot)\n",
           "--relay string    Relay base URL (default \"http://relay.test\")\n",
           "--repo string     repo in owner/name form (default \"lorimand/vorna\")\n",
           "--issue int       issue or PR number to watch (mutually exclusive with "
           "--branch/--all)\n",
           "--branch string   branch to watch for CI events (mutually exclusive with "
           "--issue/--all)\n",
           "--all             wildcard: receive all repo events regardless of branch or issue\n",
           "--url string      wakeup URL the relay should POST to (default: auto-detected LAN "
           "IP)\n",
       }) {
    // A substring search leaves the order of the flags and the indentation before them unchecked;
    // a failure prints the line sought and the whole help text.
    EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
  result = runAgent({"opened-pr", "--help"});
  EXPECT_NE(result.out.find("--dispatcher-url string   dispatcher base URL (default "
                            "\"http://127.0.0.1:18081\")\n"),
            std::string::npos)
      << result.out;
  // The usage line shows the pull request number as a positional argument ahead of the flags.
  EXPECT_NE(result.out.find("vorna agent opened-pr <pr> [flags]"), std::string::npos);
}

}  // namespace
}  // namespace vorna::testing
