// Tests of the test helpers themselves: a helper that silently records nothing or leaks the
// real environment would make every test built on it worthless.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

#include "net/http_client.h"
#include "support/fake_http_server.h"
#include "support/sandbox.h"
#include "support/vorna_runner.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The whole environment is compared, not just single variables, so anything leaking in from the
// test process fails the test.
TEST(SandboxTest, ProgramsSeeOnlyTheSandboxEnvironment) {
  // Kept outside the block so that the folder's removal can be checked after the sandbox is gone.
  fs::path root;
  {
    Sandbox sandbox;
    root = sandbox.root();
    sandbox.setEnv("VORNA_SLOT", "slot-3");
    sandbox.setEnv("DROPPED", "x");
    // Set and then removed, so the name must be absent from the list below.
    sandbox.unsetEnv("DROPPED");
    RunResult r = runInSandbox(sandbox, {"/usr/bin/env"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> env;
    for (std::string line; std::getline(lines, line);) env.push_back(line);
    // The order in which env prints is not part of the check, so the lines are sorted to match the
    // expected list.
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, (std::vector<std::string>{
                       "HOME=" + sandbox.home().string(),
                       "LANG=C.UTF-8",
                       "PATH=" + sandbox.shimDir().string() + ":/usr/local/bin:/usr/bin:/bin",
                       "TMPDIR=" + sandbox.tmpDir().string(),
                       "VORNA_SLOT=slot-3",
                   }));

    // Without a folder argument the program starts in the sandbox's work folder; the second call
    // below passes a folder of its own.
    EXPECT_EQ(runInSandbox(sandbox, {"pwd"}).out, sandbox.workDir().string() + "\n");
    fs::path sub = sandbox.makeDir("work/vorna-slot-2");
    EXPECT_EQ(runInSandbox(sandbox, {"pwd"}, "", sub).out, sub.string() + "\n");

    sandbox.writeFile("home/.config/vorna/credentials.json", "{}\n");
    // The relative path is found only because the program starts in the sandbox's home. Writing
    // the file also had to create the folders .config/vorna.
    EXPECT_EQ(
        runInSandbox(sandbox, {"cat", ".config/vorna/credentials.json"}, "", sandbox.home()).out,
        "{}\n");
    EXPECT_EQ(runInSandbox(sandbox, {"cat"}, "piped").out, "piped");
    EXPECT_EQ(sandbox.readFile(sandbox.home() / ".config/vorna/credentials.json"), "{}\n");
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(SandboxTest, ShimsRecordCallsAndAnswerAsTold) {
  Sandbox sandbox;
  sandbox.addShim("kubectl", 3, "canned out\n", "canned err\n");
  // The first call covers piped input, an argument with a space and an empty argument. The second
  // has neither a pipe nor given input, so its recorded input must be empty.
  RunResult r = runInSandbox(
      sandbox, {"sh", "-c", "printf 'in 1' | kubectl get 'a b' ''; echo rc=$?; kubectl version"});
  // rc=3 stands between the two outputs because the shell prints the first call's exit code before
  // it starts the second.
  EXPECT_EQ(r.out, "canned out\nrc=3\ncanned out\n");
  EXPECT_EQ(r.err, "canned err\ncanned err\n");

  std::vector<ShimCall> calls = sandbox.shimCalls("kubectl");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"get", "a b", ""}));
  EXPECT_EQ(calls[0].stdinData, "in 1");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"version"}));
  EXPECT_EQ(calls[1].stdinData, "");
  // No shim named git exists yet, and asking for its calls gives an empty list, not an error.
  EXPECT_TRUE(sandbox.shimCalls("git").empty());

  // The preamble has already consumed standard input, so the script reads it back from the saved
  // file: "origin" comes out as "ORIGIN", and $1 is "remote".
  sandbox.addShimScript("git", "echo \"git $1\"; tr a-z A-Z < \"$VORNA_SHIM_STDIN\"");
  EXPECT_EQ(runInSandbox(sandbox, {"git", "remote"}, "origin\n").out, "git remote\nORIGIN\n");
  EXPECT_EQ(sandbox.shimCalls("git").at(0).stdinData, "origin\n");
}

TEST(ServiceProcessTest, WaitsForOutputAndPortsAndSignals) {
  Sandbox sandbox;
  // "ready" goes to standard error, so the wait must watch that stream as well. exec puts sleep in
  // the shell's place, so the signal sent later reaches sleep itself.
  ServiceProcess service(sandbox, {"sh", "-c", "echo starting; echo ready >&2; exec sleep 60"});
  EXPECT_TRUE(service.waitForOutput("ready"));
  EXPECT_EQ(service.out(), "starting\n");

  FakeHttpServer open;
  EXPECT_TRUE(service.waitForPort(open.port()));
  int closedPort;
  {
    // A server that has come and gone leaves a port number that was just given up, for the wait
    // that must fail.
    FakeHttpServer closed;
    closedPort = closed.port();
  }
  EXPECT_FALSE(service.waitForPort(closedPort, milliseconds(50)));

  // A wait that runs out returns no status and leaves the process running, so it can still be
  // signalled and waited for again.
  EXPECT_FALSE(service.waitExit(milliseconds(20)).has_value());
  service.signal(SIGTERM);
  std::optional<sys::ExitStatus> status = service.waitExit();
  ASSERT_TRUE(status.has_value());
  // The status must name the signal that ended the process, not an ordinary exit code.
  EXPECT_EQ(status->signal, SIGTERM);

  // A program that ends without the awaited text does not keep the caller waiting.
  ServiceProcess quitter(sandbox, {"sh", "-c", "echo bye; exit 2"});
  EXPECT_FALSE(quitter.waitForOutput("never written", seconds(60)));
  // The exit status can still be fetched after the output wait has noticed the end.
  EXPECT_EQ(quitter.waitExit()->code, 2);
}

TEST(FakeHttpServerTest, AnswersFromTheTableAndRecordsInOrder) {
  FakeHttpServer server;
  // "*" stands for any method, which the DELETE below relies on.
  server.on("*", "/any", FakeHttpServer::reply(204));
  server.on("GET", "/echo", [](const RecordedRequest& r) {
    return FakeHttpServer::json(200, "\"" + r.target + "\"");
  });
  net::HttpClient client(seconds(10));
  EXPECT_EQ(client.send({"DELETE", server.url() + "/any"}).status, 204);
  EXPECT_EQ(client.send({"GET", server.url() + "/echo?x=1"}).body, "\"/echo?x=1\"");
  // The path is in the table but only for GET, so a POST to it gets the 404 answer.
  net::HttpResponse missing = client.send({"POST", server.url() + "/echo", {}, "b"});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  ASSERT_TRUE(server.waitForRequests(3, seconds(10)));
  // Only three requests were sent, so waiting for a fourth must time out and return false.
  EXPECT_FALSE(server.waitForRequests(4, milliseconds(20)));
  std::vector<RecordedRequest> all = server.requests();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].method + " " + all[0].target, "DELETE /any");
  // target keeps the query, as the echoed "/echo?x=1" shows, while path is "/echo" without it.
  EXPECT_EQ(all[1].method + " " + all[1].path, "GET /echo");
  EXPECT_EQ(all[2].body, "b");
  // Two requests went to /echo, and the method filter must leave out the GET.
  ASSERT_EQ(server.requests("POST", "/echo").size(), 1u);
}

}  // namespace
}  // namespace vorna::testing
