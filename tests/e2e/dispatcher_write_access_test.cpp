// The real dispatcher with --require-write-access against the stand-in forge's collaborator
// permissions, and with a dispatch secret against real wakeup listeners.
#include <gtest/gtest.h>

#include "signed_fixture.h"
#include "standins/forge_permissions.h"

namespace vorna::testing {
namespace {

// Starts a dispatcher process, feeds it relay events and judges it by the comments on the forge,
// what reaches the slots, its log and its HTTP endpoints. The write access tests give ann write
// and rob read permission, then compare who is routed, who is answered with a refusal and how
// often the forge was asked. The signing tests put secrets in files, hand them to the dispatcher
// and to listener processes, and check which deliveries are accepted. The last test runs either
// service with a bad secret file and expects it to exit before anything registers with the relay.
const char* const kRefusedRob =
    "dispatcher-bot: This request was not accepted: **rob** has no write access to this "
    "repository.";

class DispatcherWriteAccessTest : public DispatcherE2ETest {
 protected:
  DispatcherWriteAccessTest() {
    // The tests comment on issues 42 and 43, so seeding has to reach at least that far.
    addIssues(44);
    permissions_.set("o/r", "ann", "write");
    permissions_.set("o/r", "rob", "read");
  }
  // A comment written on the forge, then the relay's event of it.
  void writeComment(int64_t issue, const std::string& text, const std::string& user = "ann") {
    // Stored before the event is posted, so that commentsOn() lists the user's line ahead of the
    // dispatcher's reply; the expected lists below rely on that order.
    forge_.addComment("o/r", issue, {.author = user, .body = text, .createdAt = ""});
    postComment(issue, text, user);
  }
  size_t logCount(const std::string& line) const {
    const std::vector<std::string> lines = logs();
    // Compares whole lines, not parts of them, so the expected text must be the full log line. The
    // cast makes the signed result of std::count comparable with the unsigned literals in the
    // tests.
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }

  // Built from forge_, a base class member, which therefore exists before this one and outlives
  // it.
  standins::ForgePermissions permissions_{forge_};
  StandinSlot a_{"a"};
};

TEST_F(DispatcherWriteAccessTest, WritersAreRoutedReadersAreRefusedAndAnswersAreKept) {
  start({"--slot", a_.flag(), "--require-write-access"});
  EXPECT_TRUE(waitForLog("dispatcher: routing /claude comments only from users with write access"));

  // The order matters: ann's request occupies the only slot with issue 42 before rob says stop
  // there, so a stop that got through would show in /slots below.
  writeComment(42, "/claude fix the flaky test");
  writeComment(43, "/claude me too", "rob");
  writeComment(43, "/claude stop", "rob");
  writeComment(42, "/claude stop", "rob");

  // ann's request went to the slot as it would without the option.
  ASSERT_EQ(a_.events().size(), 1u);
  // Reading element 0 is fine only because the ASSERT above ends the test when there is not
  // exactly one event.
  EXPECT_EQ(parseJson(a_.events()[0]).value("intent", ""), "fix the flaky test");
  EXPECT_EQ(commentsOn(42),
            (std::vector<std::string>{
                "ann: /claude fix the flaky test",
                "dispatcher-bot: Picked up by **a** — I'll get started on: fix the flaky test",
                "rob: /claude stop", kRefusedRob}));
  // rob's requests, his stops included, changed nothing and were answered once each.
  EXPECT_EQ(commentsOn(43), (std::vector<std::string>{"rob: /claude me too", kRefusedRob,
                                                      "rob: /claude stop", kRefusedRob}));
  // With the only slot busy, an accepted request for issue 43 would have waited here; the empty
  // queue shows that rob's was dropped rather than parked.
  EXPECT_EQ(call("GET", "/queue").body, "[]\n");
  EXPECT_NE(call("GET", "/slots").body.find(R"("status":"busy","assigned_issue":42)"),
            std::string::npos);
  // The line names the issue, so only the two refusals on 43 match; the third one, rob's stop on
  // 42, is logged with issue=42 and not counted.
  EXPECT_EQ(logCount("dispatcher: refused request from user \"rob\" on issue=43 repo=o/r: no "
                     "write access (permission \"read\")"),
            2u);
  // One question per user: the answers are kept.
  EXPECT_EQ(permissions_.asked(), 2);
}

TEST_F(DispatcherWriteAccessTest, AForgeErrorFailsClosedAndIsNotKept) {
  start({"--slot", a_.flag(), "--require-write-access"});
  // Set after the start, so the permission question itself fails. That differs from an answer of
  // "read" and must give a different reply and log line.
  permissions_.failWith(500);
  writeComment(42, "/claude fix it");
  EXPECT_TRUE(a_.events().empty());
  EXPECT_EQ(commentsOn(42), (std::vector<std::string>{
                                "ann: /claude fix it",
                                "dispatcher-bot: This request was not accepted: could not check "
                                "the permission of **ann** on this repository."}));
  EXPECT_EQ(logCount(R"(dispatcher: refused request from user "ann" on issue=42 repo=o/r: could )"
                     R"(not check permission: Forgejo returned HTTP 500: {"message":"internal )"
                     R"(server error"})"),
            1u);
  // The slot is free and the request still is not waiting: a failed check refuses for good, and
  // the user has to ask again.
  EXPECT_EQ(call("GET", "/queue").body, "[]\n");

  // Once the forge answers again, the same user is asked anew and routed.
  permissions_.failWith(0);
  writeComment(42, "/claude fix it");
  EXPECT_EQ(a_.events().size(), 1u);
  // Counts the question that got HTTP 500 and the one that was answered. Had the failure been
  // kept, this would be 1 and the second comment would have been refused too.
  EXPECT_EQ(permissions_.asked(), 2);
}

TEST_F(DispatcherWriteAccessTest, WithoutTheOptionNobodyIsAsked) {
  start({"--slot", a_.flag()});
  // rob, the reader, is the telling choice here, since ann would be routed with or without the
  // option.
  postComment(42, "/claude fix it", "rob");
  EXPECT_EQ(a_.events().size(), 1u);
  EXPECT_EQ(permissions_.asked(), 0);
}

TEST_F(SignedDispatchTest, ASignedDispatchIsTakenAndOneUnderAnotherSecretIsRefused) {
  // Kept in a variable because the loop at the end searches all collected output for this exact
  // text.
  const std::string secret = "correct horse battery staple";
  const std::string secretFile = sandbox_.writeFile("secrets/dispatch", secret + "\n").string();
  const std::string otherFile = sandbox_.writeFile("secrets/other", "not the one\n").string();
  // Chosen up front, because the listener and the dispatcher's --slot URL must name the same port.
  const int port1 = freePort();
  const int port2 = freePort();
  // slot-1 has another secret than the dispatcher; slot-2 shares the dispatcher's.
  ServiceProcess slot1 = startListener("slot-1", port1, {"--dispatch-secret-file", otherFile});
  ServiceProcess slot2 = startListener("slot-2", port2, {"--dispatch-secret-file", secretFile});
  // The dispatcher finds its secret through the variable.
  sandbox_.setEnv("VORNA_DISPATCH_SECRET_FILE", secretFile);
  start({"--slot", "slot-1=http://127.0.0.1:" + std::to_string(port1), "--slot",
         "slot-2=http://127.0.0.1:" + std::to_string(port2)});
  EXPECT_TRUE(waitForLog("dispatcher: signing deliveries to slots"));

  postComment(42, "/claude fix the flaky test");
  // slot-1, tried first, refuses the dispatch, and the request goes to slot-2.
  EXPECT_EQ(readLog("slot-2"), "WAKEUP {\"dispatcher_url\":\"" + selfURL() +
                                   "\",\"event\":\"dispatch\",\"intent\":\"fix the flaky "
                                   "test\",\"issue\":42,\"repo\":\"o/r\",\"title\":\"Issue "
                                   "42\",\"user\":\"ann\"}\n");
  // A refused dispatch must stop before the WAKEUP line is written, so this log stays empty.
  EXPECT_EQ(readLog("slot-1"), "");
  // The dispatcher treats the 401 like a slot it cannot reach, and that is why it moves on to
  // slot-2 instead of giving up on the request.
  EXPECT_TRUE(
      waitForLog("dispatcher: slot slot-1 unreachable: slot returned HTTP 401: invalid "
                 "or missing dispatch signature"));
  // The listener's own output gives the precise reason, while the HTTP reply only says "invalid or
  // missing".
  EXPECT_NE(slot1.err().find(": wrong signature\n"), std::string::npos) << slot1.err();

  // A broadcast is signed too: slot-1, with another secret, refuses it.
  EXPECT_EQ(call("POST", "/broadcast", R"({"message":"hello"})").body,
            "{\"failed\":1,\"sent\":1}\n");

  // The secret shows nowhere.
  for (const std::string& text :
       {dispatcher_->err(), dispatcher_->out(), slot1.err(), slot1.out(), slot2.err(), slot2.out(),
        readLog("slot-1"), readLog("slot-2"), sandbox_.readFile(stateFile())}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST_F(SignedDispatchTest, AnUnreadableEmptyOrLooseSecretFileStopsEitherServiceAtStart) {
  // A lone newline has to count as empty, so the line end is not taken for a secret.
  const std::string empty = sandbox_.writeFile("secrets/empty", "\n").string();
  namespace fs = std::filesystem;
  // Owner read and write give 0600, group read adds 040 and others read adds 004, which makes the
  // 0644 quoted in the expected message.
  const std::string loose = sandbox_
                                .writeFile("secrets/loose", "s3cret-of-the-group\n",
                                           fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::others_read)
                                .string();
  const std::string looseError = "dispatch secret file " + loose +
                                 " is open to group or others (mode 0644); only its owner may "
                                 "read it: chmod 600 " +
                                 loose;
  // Only the path is formed; no file is written there.
  const std::string missing = sandbox_.path("secrets/missing").string();
  std::vector<std::string> dispatcherArgs = baseArgs();
  // Nothing needs to answer at this address, as the dispatcher is expected to exit before it uses
  // the slot.
  dispatcherArgs.insert(dispatcherArgs.end(), {"--slot", "a=http://127.0.0.1:1"});
  const std::vector<std::string> listenerArgs = {"agent",
                                                 "wakeup",
                                                 "--all",
                                                 "--slot",
                                                 "s",
                                                 "--port",
                                                 std::to_string(freePort()),
                                                 "--relay",
                                                 relay_.url(),
                                                 "--log-file",
                                                 sandbox_.path("tmp/w.log").string()};
  struct Case {
    std::vector<std::string> args;
    std::string file;
    std::string error;
  };
  // Three bad files, each tried with both services; the expected text depends on the file alone,
  // so both must word the error alike.
  const Case cases[] = {
      {dispatcherArgs, empty, "dispatch secret file " + empty + " is empty"},
      {listenerArgs, empty, "dispatch secret file " + empty + " is empty"},
      {dispatcherArgs, missing,
       "reading dispatch secret file " + missing + ": open " + missing +
           ": no such file or directory"},
      {listenerArgs, missing,
       "reading dispatch secret file " + missing + ": open " + missing +
           ": no such file or directory"},
      {dispatcherArgs, loose, looseError},
      {listenerArgs, loose, looseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.file);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--dispatch-secret-file", c.file});
    RunResult result = runVorna(sandbox_, args);
    EXPECT_EQ(result.exitCode, 1);
    // The message is expected twice on stderr: after "Error: " on the first line, and bare as the
    // last line.
    EXPECT_TRUE(result.err.starts_with("Error: " + c.error + "\n")) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n" + c.error + "\n")) << result.err;
    // Only the loose file holds this text; its error may name the path but must not quote the
    // content.
    EXPECT_EQ(result.err.find("s3cret-of-the-group"), std::string::npos) << result.err;
  }
  // The listeners were given the relay's address, so an empty list shows that they stopped before
  // registering.
  EXPECT_TRUE(relay_.registrations().empty());
}

}  // namespace
}  // namespace vorna::testing
