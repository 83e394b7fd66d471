// agent wakeup as a service: start-up order, the relay registration, /wakeup, /pending,
// /healthz, the filters, the idempotent second start, start-up failures and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/blocking.h"
#include "base/cancellation.h"
#include "events/wakeup_event.h"
#include "listener_fixture.h"
#include "net/lan_ip.h"
#include "support/isolated_network.h"

namespace vorna::testing {
namespace {

// Runs one listener from start to SIGTERM. It checks the answers over HTTP while the process
// lives, then its standard error, log file and the relay's recorded calls once it has ended, when
// they are complete.
TEST_F(ListenerTest, RegistersServesAndDeregistersOnSigterm) {
  ServiceProcess listener = start({"--issue", "12"});
  const std::string issueEvent = R"({"event":"issue_comment","issue":12,"comment":"hi"})";
  // The body itself ends in a newline and the log adds one more after each event, so the expected
  // log has an empty line between this event and the next.
  const std::string multiLine = "{\n  \"event\": \"stop\",\n  \"issue\": 12\n}\n";
  post(issueEvent);
  post(multiLine);
  post("not json at all");

  const net::HttpResponse health = send("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("Content-Type"), "application/json");
  EXPECT_EQ(health.body, R"({"slot":")" + slot_ +
                             R"(","status":"ok"})"
                             "\n");
  EXPECT_EQ(send("DELETE", "/healthz").status, 200);  // any method

  struct Refusal {
    std::string method, path;
    int status;
    std::string body;
  };
  // A known path with the wrong method gives 405, an unknown path 404. The match is exact:
  // "/wakeup/" with its final slash counts as unknown.
  for (const Refusal& r : {Refusal{"GET", "/wakeup", 405, "method not allowed\n"},
                           Refusal{"POST", "/pending", 405, "method not allowed\n"},
                           Refusal{"GET", "/wakeup/", 404, "404 page not found\n"},
                           Refusal{"GET", "/", 404, "404 page not found\n"}}) {
    SCOPED_TRACE(r.method + " " + r.path);
    const net::HttpResponse response = send(r.method, r.path);
    EXPECT_EQ(response.status, r.status);
    EXPECT_EQ(response.body, r.body);
  }

  const auto status = terminate(listener);
  // An empty status means the process did not end in time; going on would dereference it, so this
  // is an ASSERT.
  ASSERT_TRUE(status.has_value()) << "still running five seconds after SIGTERM";
  EXPECT_TRUE(status->success());
  // The whole of standard error is compared, so the order counts too: registration comes before
  // the ready line, and deregistration after the shutdown line.
  EXPECT_EQ(splitLines(listener.err()),
            (std::vector<std::string>{
                "logging to " + logFile_.string(),
                "registered: relay=" + relay_.url() + " repo=lorimand/vorna url=" + ownUrl(),
                "wakeup listener ready on :" + std::to_string(port_), "shutting down...",
                "deregistered"}));
  EXPECT_EQ(listener.out(), "");
  // Each event exactly as received, one write per event, a multi-line body unchanged.
  EXPECT_EQ(wakeupLog(),
            "WAKEUP " + issueEvent + "\nWAKEUP " + multiLine + "\nWAKEUP not json at all\n");

  const std::string registration =
      R"({"repo":"lorimand/vorna","issue":12,"url":")" + ownUrl() + R"("})";
  // Without arguments the call lists requests of every method and path, so a size of 2 also rules
  // out any other traffic to the relay. The size is asserted because the lines below index into
  // the list.
  const auto calls = relay_.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].target, "/register");
  EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].body, registration);
  EXPECT_EQ(calls[1].method, "DELETE");
  EXPECT_EQ(calls[1].target, "/register");
  // The DELETE carries the same body as the POST, issue number included.
  EXPECT_EQ(calls[1].body, registration);
}

TEST_F(ListenerTest, PendingIsDrainedOnceAndSkipsEventsWithinTenMinutesOfADrain) {
  ServiceProcess listener = start();
  post("{ \"event\" : \"dispatch\", \"intent\" : \"a < b & c\", \"n\": 1.50 }");
  post("not json");

  const net::HttpResponse first = send("GET", "/pending");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  // The event that is not JSON comes back as a JSON string, so the answer stays a valid array.
  // Arrival order is kept.
  EXPECT_EQ(first.body,
            R"([{"event":"dispatch","intent":"a \u003c b \u0026 c","n":1.50},"not json"])"
            "\n");
  EXPECT_EQ(send("GET", "/pending").body, "[]\n");

  // Right after a drain the session sees live events as WAKEUP lines only.
  post(R"({"event":"dispatch","intent":"live"})");
  EXPECT_EQ(send("GET", "/pending").body, "[]\n");
  // Three posts, three lines: the last event was left out of the buffer but still reached the log.
  EXPECT_EQ(splitLines(wakeupLog()).size(), 3u);
  ASSERT_TRUE(terminate(listener).has_value());
}

// The slot's tokens in a buffered dispatch go only to the session on the same machine; a caller
// from the network gets the rest of the event, and its GET drains the buffer all the same.
TEST_F(ListenerTest, PendingGivesTokenMembersOnlyToALoopbackCaller) {
  // A second address of this machine that is not a loopback one, in a network of the test's
  // own.
  constexpr const char* kNetworkAddress = "10.213.0.1";
  // The address belongs to one end of a veth pair, and both ends are set up because a veth link
  // has no carrier while its peer is down. On a false result the body returns here without
  // checking anything itself.
  if (!insideIsolatedNetwork({.commands = {"ip link add vorna-a type veth peer name vorna-b",
                                           "ip addr add 10.213.0.1/24 dev vorna-a",
                                           "ip link set vorna-a up", "ip link set vorna-b up"}})) {
    return;
  }
  // The three members whose names end in "token" are the ones a network caller must not see. The
  // text is already compact, so the loopback answer can be compared with it unchanged.
  const std::string dispatch =
      R"({"event":"dispatch","forgejo_token":"ft-secret","intent":"fix it",)"
      R"("matrix_bot_token":"mb-secret","relay_token":"rt-secret","slot":"s1"})";
  const auto pendingFrom = [this](const std::string& host) {
    return net::HttpClient(std::chrono::seconds(10))
        .send({"GET", "http://" + host + ":" + std::to_string(port_) + "/pending"});
  };
  // Each host needs a listener of its own. The first GET drains the buffer, and a dispatch posted
  // to the same process right after a drain would not be buffered for the second host.
  for (const std::string host : {kNetworkAddress, "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ServiceProcess listener = start();
    post(dispatch);
    const net::HttpResponse answer = pendingFrom(host);
    EXPECT_EQ(answer.status, 200);
    // The loop variable is a std::string, so this compares text and not pointers.
    if (host == kNetworkAddress) {
      EXPECT_EQ(answer.body, R"([{"event":"dispatch","intent":"fix it","slot":"s1"}])"
                             "\n");
    } else {
      EXPECT_EQ(answer.body, "[" + dispatch + "]\n");
    }
    EXPECT_EQ(send("GET", "/pending").body, "[]\n");  // drained by the first GET
    ASSERT_TRUE(terminate(listener).has_value());
  }
}

TEST_F(ListenerTest, FiltersLimitWakeupLinesWhileEveryEventIsKept) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> filterLines;
    std::vector<std::pair<std::string, bool>> events;  // body, passes
  };
  // In the first case blanks and the empty item after the last comma are dropped, and the names
  // are reported in sorted order. The workflow filter rejects just a workflow given as another
  // string: deploy.yml fails, while a missing member and the number 7 pass. A body that is not
  // JSON has no event name and fails the event filter. In the second case " ," yields no names, so
  // the filter line is printed empty and everything passes.
  const Case cases[] = {
      {{"--events", " dispatch,action_run ,", "--workflows", "ci.yml"},
       {"event filter: action_run,dispatch", "workflow filter: ci.yml"},
       {{R"({"event":"action_run","workflow":"deploy.yml"})", false},
        {R"({"event":"action_run","workflow":"ci.yml"})", true},
        {R"({"event":"action_run"})", true},
        {R"({"event":"issue_comment"})", false},
        {R"({"event":"dispatch","workflow":7})", true},
        {"not json", false}}},
      {{"--events", " ,"},
       {"event filter: "},
       {{R"({"event":"issue_comment"})", true}, {"not json", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filterLines[0]);
    // The expected log is built from nothing for each case, so lines of the case before must not
    // remain in the shared file.
    std::filesystem::remove(logFile_);
    std::vector<std::string> flags{"--all"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    ServiceProcess listener = start(flags);
    std::string wantLog;
    std::string wantPending;
    // One pass over the events builds both expectations: the log gets those that pass, the pending
    // array gets each of them.
    for (const auto& [body, passes] : c.events) {
      post(body);
      if (passes) wantLog += "WAKEUP " + body + "\n";
      // A comma goes before each item but the first. JSON bodies are written compactly in the
      // table and so are expected back unchanged; the other body is expected in quotes.
      wantPending += (wantPending.empty() ? "" : ",") +
                     (body == "not json" ? std::string("\"not json\"") : body);
    }
    EXPECT_EQ(wakeupLog(), wantLog);
    EXPECT_EQ(send("GET", "/pending").body, "[" + wantPending + "]\n");
    // The listener must have ended before its standard error is compared below, since the last two
    // expected lines are written during shutdown.
    ASSERT_TRUE(terminate(listener).has_value());

    std::vector<std::string> wantErr{
        "logging to " + logFile_.string(),
        "registered: relay=" + relay_.url() + " repo=lorimand/vorna url=" + ownUrl()};
    // Filter lines belong between the registration and the ready line, events before workflows.
    wantErr.insert(wantErr.end(), c.filterLines.begin(), c.filterLines.end());
    wantErr.insert(wantErr.end(), {"wakeup listener ready on :" + std::to_string(port_),
                                   "shutting down...", "deregistered"});
    EXPECT_EQ(splitLines(listener.err()), wantErr);
  }
}

TEST_F(ListenerTest, ASecondStartOnTheSamePortExitsWithoutRegistering) {
  ServiceProcess first = start();
  // The second start asks for another scope, a branch instead of the default, and still gives way:
  // what counts is the port, not the scope.
  const RunResult second = runVorna(sandbox_, listenerArgs({"--branch", "main"}));
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, "logging to " + logFile_.string() +
                            "\nwakeup listener already running on :" + std::to_string(port_) +
                            " — exiting (idempotent)\n");
  // The one registration is that of the first listener.
  EXPECT_EQ(relay_.requests("POST", "/register").size(), 1u);
  ASSERT_TRUE(terminate(first).has_value());
}

TEST_F(ListenerTest, StartUpFailuresStopBeforeServing) {
  // Something else, answering 404 on /healthz, holds the port of the last case.
  FakeHttpServer squatter;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string error;
    size_t registrations;
  };
  const std::string missingDir = sandbox_.path("no/such/dir/wakeup.log").string();
  const std::string relay = relay_.url();
  const std::string squatted = std::to_string(squatter.port());
  // Each error is the full text after the "Error: " prefix, so the wrapping is checked too, such
  // as the path that appears twice in the log file case.
  const Case cases[] = {
      {"no scope",
       {"--relay", relay, "--url", "u"},
       "one of --issue, --branch, or --all is required",
       0},
      {"log file",
       {"--all", "--slot", "s", "--log-file", missingDir},
       "opening log file " + missingDir + ": open " + missingDir + ": no such file or directory",
       0},
      {"relay rejects",
       {"--all", "--relay", relay + "/conflict", "--url", "u"},
       "registering with relay: relay returned HTTP 409: exists",
       0},
      // The port is taken before registering: the relay never hears of this listener.
      {"port taken",
       {"--all", "--relay", relay, "--url", "u", "--port", squatted},
       "listen tcp 0.0.0.0:" + squatted + ": bind: address already in use",
       0},
  };
  // The relay address of this case ends in /conflict and the listener appends /register to it. The
  // rejected POST is therefore recorded under another path, and the count for /register stays 0
  // here as well.
  relay_.on("POST", "/conflict/register", FakeHttpServer::reply(409, "exists"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"agent", "wakeup", "--port", std::to_string(port_)};
    // The case's own arguments come last. In the "port taken" case --port is thus given twice, and
    // the error shows that the later value, the squatter's port, is the one used.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = runVorna(sandbox_, args);
    EXPECT_EQ(result.exitCode, 1);
    // The message is expected twice: once after "Error: " and once alone as the very last line.
    EXPECT_NE(result.err.find("Error: " + c.error + "\n"), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + c.error + "\n")) << result.err;
    // The relay is shared by the cases and its record is not reset, so the count is a running
    // total: 0 also covers the cases before this one.
    EXPECT_EQ(relay_.requests("POST", "/register").size(), c.registrations);
    EXPECT_EQ(relay_.requests("DELETE", "/register").size(), 0u);  // never deregistered
  }
}

TEST_F(ListenerTest, AFailedDeregistrationIsAWarningWithTheRelaysAnswerUntrimmed) {
  ServiceProcess listener = start();
  // The reply must be in place before the signal is sent. It concerns DELETE alone, so the
  // registration that already happened by POST is not affected.
  relay_.on("DELETE", "/register", FakeHttpServer::reply(500, "boom\n"));
  const auto status = terminate(listener);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // The answer's own newline is kept and the warning line adds its own, hence two at the end. The
  // exit status stays a success in spite of the warning.
  EXPECT_TRUE(listener.err().ends_with(
      "shutting down...\nwarning: deregister failed: relay returned HTTP 500: boom\n\n"))
      << listener.err();
}

TEST_F(ListenerTest, AWakeupLogThatCannotBeWrittenAnswers500AndIsReportedOnce) {
  // /dev/full can be opened, but each write to it fails with "no space left on device". Start-up
  // therefore succeeds and the failure first shows when an event arrives.
  ServiceProcess listener = startVorna(
      sandbox_, {"agent", "wakeup", "--all", "--port", std::to_string(port_), "--slot", slot_,
                 "--log-file", "/dev/full", "--relay", relay_.url(), "--url", ownUrl()});
  ASSERT_TRUE(listener.waitForOutput("wakeup listener ready on :" + std::to_string(port_)))
      << listener.err();
  // Two failing events are needed to tell "reported once" from "reported for each event": both get
  // a 500, yet the count below must be 1.
  for (int i = 0; i < 2; ++i) {
    const net::HttpResponse response = send("POST", "/wakeup", R"({"event":"dispatch"})");
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "could not write the event to the WAKEUP log\n");
  }
  ASSERT_TRUE(terminate(listener).has_value());
  size_t reports = 0;
  for (const std::string& line : splitLines(listener.err())) {
    if (line.starts_with("writing WAKEUP line failed: no space left on device")) ++reports;
  }
  EXPECT_EQ(reports, 1u) << listener.err();
}

TEST_F(ListenerTest, DeregistrationComesWhileThePortIsStillServedAndSaysItIsShuttingDown) {
  ServiceProcess listener = start();
  // The relay asks the listener's /healthz while it handles the DELETE.
  auto healthDuringDelete = std::make_shared<std::atomic<int>>(0);
  // The handler is stored in the relay, which outlives this function's locals, so the results are
  // shared with it by pointer instead of by reference.
  auto bodyDuringDelete = std::make_shared<std::string>();
  relay_.on("DELETE", "/register",
            [this, healthDuringDelete, bodyDuringDelete](const RecordedRequest&) {
              try {
                net::HttpResponse health = send("GET", "/healthz");
                *bodyDuringDelete = health.body;
                // The body is written before the atomic status is stored, and the test loads the
                // status before it reads the body, so a stored status means the body is complete.
                healthDuringDelete->store(health.status);
              } catch (const std::exception&) {
                // -1 tells a request that failed, for example on a closed port, from the initial
                // 0, which means the handler did not run at all.
                healthDuringDelete->store(-1);
              }
              return FakeHttpServer::reply(200);
            });
  const auto status = terminate(listener);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  // Answered, but not as a running listener: one started now waits for the port.
  EXPECT_EQ(healthDuringDelete->load(), 503) << listener.err();
  EXPECT_EQ(*bodyDuringDelete, "{\"slot\":\"" + slot_ + "\",\"status\":\"shutting down\"}\n");
}

TEST_F(ListenerTest, AListenerStartedWhileTheOldOneWaitsForASlowRelayServesAfterIt) {
  ServiceProcess old = start();
  // The relay holds the old listener's DELETE far beyond its shutdown (until the test ends).
  auto deleteArrived = std::make_shared<CancellationToken>();
  // Both tokens serve as one-time events between the relay's handler and the test: cancel() sets
  // the event and waitFor() waits for it up to a limit.
  auto release = std::make_shared<CancellationToken>();
  relay_.on("DELETE", "/register", [deleteArrived, release](const RecordedRequest&) {
    deleteArrived->cancel();
    const BlockingRegion waiting;
    // The limit ends the handler after 30 seconds even if nobody releases it.
    release->waitFor(std::chrono::seconds(30));
    return FakeHttpServer::reply(200);
  });
  // A failing ASSERT returns from the test at once. This destructor releases the handler on that
  // path too, so the relay is not left waiting for the whole limit.
  struct Release {
    std::shared_ptr<CancellationToken> token;
    ~Release() { token->cancel(); }
  } releaseAtEnd{release};

  old.signal(SIGTERM);
  // From here on the old listener is known to be inside its deregistration, which is the moment
  // the new one has to meet.
  ASSERT_TRUE(deleteArrived->waitFor(std::chrono::seconds(10))) << old.err();
  ServiceProcess fresh = startVorna(sandbox_, listenerArgs({"--all"}));
  const std::string ready = "wakeup listener ready on :" + std::to_string(port_);
  ASSERT_TRUE(fresh.waitForOutput(ready)) << fresh.err();
  // The message proves that the new listener really found the port held and waited, rather than
  // starting after the old one had gone.
  EXPECT_NE(fresh.err().find("is held by a listener that is shutting down"), std::string::npos)
      << fresh.err();

  // The old one gave up on the relay within its shutdown, and still ended with success.
  const auto oldStatus = old.waitExit(std::chrono::seconds(10));
  ASSERT_TRUE(oldStatus.has_value()) << old.err();
  EXPECT_TRUE(oldStatus->success()) << old.err();
  EXPECT_NE(old.err().find("warning: deregister failed: "), std::string::npos) << old.err();

  net::HttpResponse health = send("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"slot\":\"" + slot_ + "\",\"status\":\"ok\"}\n");
  // One registration from each listener: the new one must not take the old one for a running
  // listener and exit.
  EXPECT_EQ(relay_.requests("POST", "/register").size(), 2u);
  // The new listener's own DELETE goes to the same handler, so the handler must be released first,
  // or this shutdown would be held up as well.
  release->cancel();
  ASSERT_TRUE(terminate(fresh).has_value());
}

TEST_F(ListenerTest, OfTwoListenersStartedTogetherForOneSlotOneServesAndTheOtherEndsQuietly) {
  // Neither start is waited for, so the two processes race for the port and either may win. The
  // test must not assume which.
  ServiceProcess first = startVorna(sandbox_, listenerArgs({"--all"}));
  ServiceProcess second = startVorna(sandbox_, listenerArgs({"--all"}));
  const std::string ready = "wakeup listener ready on :" + std::to_string(port_);
  const std::string idempotent =
      "wakeup listener already running on :" + std::to_string(port_) + " — exiting (idempotent)";
  // One of them ends soon with status 0; the other serves.
  std::optional<sys::ExitStatus> status;
  ServiceProcess* serving = nullptr;
  ServiceProcess* ended = nullptr;
  // Both processes are polled in turn, since waiting on the winner would block. Each round takes
  // at most 25 + 25 ms, so 200 rounds give about 10 seconds.
  for (int i = 0; i < 200 && !status; ++i) {
    if ((status = first.waitExit(std::chrono::milliseconds(25)))) {
      ended = &first, serving = &second;
    } else if ((status = second.waitExit(std::chrono::milliseconds(25)))) {
      ended = &second, serving = &first;
    }
  }
  // The two pointers are null until a status was found, so nothing below may run without one.
  ASSERT_TRUE(status.has_value()) << first.err() << second.err();
  EXPECT_TRUE(status->success()) << ended->err();
  EXPECT_NE(ended->err().find(idempotent), std::string::npos) << ended->err();
  EXPECT_EQ(ended->err().find("registered"), std::string::npos) << ended->err();
  // The ready line follows the registration, so waiting for it makes the count on the next line
  // final for the winner; the loser has already ended.
  ASSERT_TRUE(serving->waitForOutput(ready)) << serving->err();
  EXPECT_EQ(relay_.requests("POST", "/register").size(), 1u);
  ASSERT_TRUE(terminate(*serving).has_value());
}

TEST_F(ListenerTest, ASignalEndsAStartUpThatWaitsForTheRelay) {
  // A relay that takes the connection and never answers; registration has no time-out.
  int relayPort = 0;
  // The port is filled in through the reference argument, so the relay's address can be built only
  // after this call. Nothing accepts on the socket: the kernel completes the connection and the
  // request stays unanswered.
  const int silent = listenOnLoopback(relayPort, "silent relay");
  const std::string relay = "http://127.0.0.1:" + std::to_string(relayPort);

  ServiceProcess listener = startVorna(
      sandbox_, {"agent", "wakeup", "--all", "--port", std::to_string(port_), "--slot", slot_,
                 "--log-file", logFile_.string(), "--relay", relay, "--url", ownUrl()});
  // This is the last line printed before registration. Waiting for the ready line would fail, as
  // start-up does not get that far.
  ASSERT_TRUE(listener.waitForOutput("logging to")) << listener.err();
  listener.signal(SIGTERM);
  const auto status = listener.waitExit(std::chrono::seconds(5));
  ::close(silent);
  ASSERT_TRUE(status.has_value()) << "still waiting for the relay after SIGTERM";
  // The process is ended by the signal itself. That differs from a SIGTERM while serving, which
  // leads to an orderly shutdown and a success status.
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_EQ(listener.err().find("registered"), std::string::npos);
}

TEST_F(ListenerTest, WithoutASlotWakeupLinesGoToStandardOutputAndHealthzIsEmpty) {
  // No slot anywhere: not in the environment, not in the working directory.
  ServiceProcess listener =
      startVorna(sandbox_, {"agent", "wakeup", "--all", "--port", std::to_string(port_), "--relay",
                            relay_.url(), "--url", ownUrl()});
  ASSERT_TRUE(listener.waitForOutput("wakeup listener ready on :" + std::to_string(port_)));
  post(R"({"event":"dispatch"})");
  const net::HttpResponse health = send("GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  // Without a slot the answer is still 200 but has no body at all, not a JSON object with an empty
  // name.
  EXPECT_EQ(health.body, "");
  ASSERT_TRUE(terminate(listener).has_value());
  EXPECT_EQ(listener.out(), "WAKEUP {\"event\":\"dispatch\"}\n");
  // It says so at once, with what to do about it.
  EXPECT_TRUE(listener.err().starts_with(
      "no slot: pass --slot, set VORNA_SLOT or start inside a vorna-slot-N worktree; without "
      "one /healthz names no slot, no default log file is written and chat stays off\n"
      "registered: "))
      << listener.err();
}

TEST_F(ListenerTest, TheSlotFromTheEnvironmentNamesTheDefaultLogFile) {
  // Neither --slot nor --log-file is passed below, so both the name in /healthz and the log path
  // must come from this variable.
  sandbox_.setEnv("VORNA_SLOT", slot_);
  const std::string defaultLog = "/tmp/wakeup-" + slot_ + ".log";
  // The default log lies in /tmp, and this removes it even if an assertion ends the test early.
  RemoveOnExit cleanup{defaultLog};
  ServiceProcess listener =
      startVorna(sandbox_, {"agent", "wakeup", "--all", "--port", std::to_string(port_), "--relay",
                            relay_.url(), "--url", ownUrl()});
  ASSERT_TRUE(listener.waitForOutput("wakeup listener ready on :" + std::to_string(port_)));
  post(R"({"event":"dispatch"})");
  EXPECT_EQ(send("GET", "/healthz").body, R"({"slot":")" + slot_ +
                                              R"(","status":"ok"})"
                                              "\n");
  ASSERT_TRUE(terminate(listener).has_value());
  EXPECT_TRUE(listener.err().starts_with("logging to " + defaultLog + "\n")) << listener.err();
  EXPECT_EQ(sandbox_.readFile(defaultLog), "WAKEUP {\"event\":\"dispatch\"}\n");
  // The mask keeps the nine permission bits, and the comparison is exact: owner read and write
  // (0600), nothing for group or others.
  EXPECT_EQ(std::filesystem::status(defaultLog).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ListenerTest, WithoutAURLTheLanAddressIsRegistered) {
  std::string lan;
  // Whether a LAN address exists depends on the machine. The test asks the same function as its
  // reference: if it throws, the program must fail with that same text, otherwise the address must
  // turn up in the registration.
  try {
    lan = net::lanIP();
  } catch (const std::exception& e) {
    const RunResult result = runVorna(sandbox_, {"agent", "wakeup", "--all", "--port",
                                                 std::to_string(port_), "--relay", relay_.url()});
    EXPECT_TRUE(result.err.ends_with("\nauto-detecting LAN IP: " + std::string(e.what()) + "\n"))
        << result.err;
    return;
  }
  ServiceProcess listener = startVorna(sandbox_, {"agent", "wakeup", "--all", "--port",
                                                  std::to_string(port_), "--relay", relay_.url()});
  ASSERT_TRUE(listener.waitForOutput("wakeup listener ready on :"));
  ASSERT_TRUE(terminate(listener).has_value());
  const std::string url = "http://" + lan + ":" + std::to_string(port_) + "/wakeup";
  // The listener has ended, so the record holds the POST and then the DELETE; index 0 is the
  // registration. With --all its body has just the repository and the URL, no issue.
  ASSERT_EQ(relay_.requests().size(), 2u);
  EXPECT_EQ(relay_.requests()[0].body, R"({"repo":"lorimand/vorna","url":")" + url + R"("})");
  EXPECT_NE(listener.err().find("registered: relay=" + relay_.url() +
                                " repo=lorimand/vorna url=" + url + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vorna::testing
