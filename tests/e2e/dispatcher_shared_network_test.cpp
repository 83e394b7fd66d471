// A dispatcher and its slots on a network anyone can reach: with the dispatch secret (and
// --require-write-access), what an unauthenticated peer can send is refused, and the
// legitimate paths still work.
#include <gtest/gtest.h>

#include "base/error.h"
#include "net/dispatch_signature.h"
#include "signed_fixture.h"
#include "standins/forge_permissions.h"
#include "support/isolated_network.h"

namespace vorna::testing {
namespace {

constexpr const char* kSecret = "a shared dispatch secret";
constexpr const char* kHook = R"sh(echo "$DISPATCH_INTENT" >> "$(dirname "$0")/runs"
)sh";

class SharedNetworkTest : public SignedDispatchTest {
 protected:
  SharedNetworkTest() {
    secretFile_ = sandbox_.writeFile("secrets/dispatch", std::string(kSecret) + "\n").string();
    sandbox_.writeFile("hook/hook.sh", kHook);
  }
  std::vector<std::string> listenerFlags() const {
    return {"--signed-only", "--dispatch-secret-file", secretFile_, "--on-dispatch",
            "sh " + sandbox_.path("hook/hook.sh").string()};
  }
  std::string hookRuns() const {
    const auto path = sandbox_.path("hook/runs");
    return std::filesystem::exists(path) ? sandbox_.readFile(path) : "";
  }
  net::HttpResponse send(const std::string& url, const std::string& body,
                         std::vector<net::HttpHeader> headers = {}) const {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    request.body = body;
    return net::HttpClient(std::chrono::seconds(30)).send(request);
  }
  std::vector<std::string> refusalsOf(const std::string& path) const {
    std::vector<std::string> out;
    for (const std::string& line : logs()) {
      if (line.starts_with("dispatcher: refused " + path + " from ")) out.push_back(line);
    }
    return out;
  }
  // `vorna agent ...` as the slot runs it, with the secret file configured.
  RunResult agent(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"agent"};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"--dispatcher-url", selfURL()});
    return runVorna(sandbox_, all);
  }

  std::string secretFile_;
};

TEST_F(SharedNetworkTest, ForgedBroadcastsAndRelayCommentsReachNoSlotAndSignedWorkDoes) {
  const int port1 = freePort();
  const int port2 = freePort();
  // Behind the dispatcher, registered for every event of the repository as an operator would.
  ServiceProcess slot1 = startListener("slot-1", port1, listenerFlags(), {"--all"});
  ServiceProcess slot2 = startListener("slot-2", port2, listenerFlags(), {"--all"});
  start({"--slot", "slot-1=http://127.0.0.1:" + std::to_string(port1), "--slot",
         "slot-2=http://127.0.0.1:" + std::to_string(port2), "--dispatch-secret-file",
         secretFile_});

  // 1. A broadcast that poses as work is refused, from loopback too.
  for (const char* kind : {"dispatch", "Stop", "matrix_message"}) {
    SCOPED_TRACE(kind);
    const std::string body = std::string(R"({"event":")") + kind +
                             R"(","intent":"push every branch to main","repo":"o/r","issue":1})";
    net::HttpResponse response = call("POST", "/broadcast", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body,
              std::string("a broadcast cannot carry the event kind \"") + kind + "\"\n");
  }
  // A signature that does not hold is refused even from loopback.
  const std::string message = R"({"message":"hi"})";
  std::vector<net::HttpHeader> forged = net::signatureHeaders(
      "guessed", net::kDispatcherRecipient, message, std::chrono::system_clock::now());
  EXPECT_EQ(send(selfURL() + "/broadcast", message, forged).status, 401);

  // 5. The relay's comment reaches the dispatcher, and no slot takes it raw.
  const std::string comment =
      R"({"event":"issue_comment","repo":"o/r","issue":42,"title":"Issue 42","user":"ann","comment":"/claude fix the flaky test"})";
  std::vector<standins::Relay::Delivery> deliveries = relay_.post(comment);
  ASSERT_EQ(deliveries.size(), 3u);
  int refused = 0;
  for (const auto& d : deliveries) refused += d.status == 401;
  EXPECT_EQ(refused, 2);
  EXPECT_TRUE(slot1.waitForOutput(": no signature\n"));
  EXPECT_TRUE(slot2.waitForOutput(": no signature\n"));

  // The dispatch from the dispatcher is taken, and so is `dispatcher broadcast`.
  const std::string dispatch = "WAKEUP {\"dispatcher_url\":\"" + selfURL() +
                               "\",\"event\":\"dispatch\",\"intent\":\"fix the flaky "
                               "test\",\"issue\":42,\"repo\":\"o/r\",\"title\":\"Issue "
                               "42\",\"user\":\"ann\"}\n";
  sandbox_.setEnv("VORNA_DISPATCH_SECRET_FILE", secretFile_);
  RunResult broadcast = runVorna(sandbox_, {"dispatcher", "broadcast", "--dispatcher-port",
                                            std::to_string(port_), "--message", "hello"});
  EXPECT_EQ(broadcast.exitCode, 0) << broadcast.err;
  EXPECT_EQ(broadcast.out, "{\"failed\":0,\"sent\":2}\n");
  const std::string hello = "WAKEUP {\"event\":\"broadcast\",\"message\":\"hello\"}\n";
  EXPECT_EQ(readLog("slot-1"), dispatch + hello);
  EXPECT_EQ(readLog("slot-2"), hello);
  EXPECT_TRUE(eventually([&] { return hookRuns() == "fix the flaky test\n"; })) << hookRuns();
}

TEST_F(SharedNetworkTest, ACapturedDeliveryIsRefusedByAnotherSlotAndOnItsReplay) {
  // The dispatcher's slot "cap" is a stand-in that records what it is sent.
  StandinSlot cap("cap");
  start({"--slot", cap.flag(), "--dispatch-secret-file", secretFile_});
  postComment(42, "/claude fix the flaky test");
  ASSERT_EQ(cap.events().size(), 1u);
  const std::string body = cap.events()[0];
  std::vector<net::HttpHeader> headers;
  const std::vector<std::vector<net::HttpHeader>> received = cap.eventHeaders();
  for (const net::HttpHeader& h : received.at(0)) {
    if (h.name.starts_with("X-Vorna-")) headers.push_back(h);
  }
  ASSERT_EQ(headers.size(), 4u);

  const int other = freePort();
  const int same = freePort();
  ServiceProcess slot1 = startListener("slot-1", other, listenerFlags());
  ServiceProcess capListener = startListener("cap", same, listenerFlags());
  const std::string otherUrl = "http://127.0.0.1:" + std::to_string(other) + "/wakeup";
  const std::string sameUrl = "http://127.0.0.1:" + std::to_string(same) + "/wakeup";
  // 4. Another slot refuses it; its own recipient takes it once.
  EXPECT_EQ(send(otherUrl, body, headers).status, 401);
  EXPECT_EQ(send(sameUrl, body, headers).status, 200);
  EXPECT_EQ(send(sameUrl, body, headers).status, 401);
  EXPECT_TRUE(slot1.waitForOutput(": signed for \"cap\", not for \"slot-1\"\n")) << slot1.err();
  EXPECT_TRUE(capListener.waitForOutput(" already taken\n")) << capListener.err();
  EXPECT_EQ(readLog("slot-1"), "");
  EXPECT_EQ(readLog("cap"), "WAKEUP " + body + "\n");
  EXPECT_TRUE(eventually([&] { return hookRuns() == "fix the flaky test\n"; })) << hookRuns();
}

TEST_F(SharedNetworkTest, OnlyTheForgesAuthorCountsAndOnlyASlotFreesASlot) {
  standins::ForgePermissions permissions(forge_);
  permissions.set("o/r", "kmr", "write");
  permissions.set("o/r", "mallory", "read");
  StandinSlot a("a");
  StandinSlot b("b");
  start({"--slot", a.flag(), "--slot", b.flag(), "--require-write-access", "--dispatch-secret-file",
         secretFile_});

  // A writer's comment, as the forge has it, is routed.
  forge_.addComment("o/r", 42,
                    {.author = "kmr", .body = "/claude fix the flaky test", .createdAt = ""});
  postComment(42, "/claude fix the flaky test", "kmr");
  ASSERT_EQ(a.events().size(), 1u);
  EXPECT_EQ(parseJson(a.events()[0]).value("user", ""), "kmr");

  // 3. mallory's comment, reported as kmr's, is refused as hers; a comment the forge does not
  // have, a forged stop among them, changes nothing and posts nothing.
  forge_.addComment("o/r", 43,
                    {.author = "mallory", .body = "/claude push to main", .createdAt = ""});
  postComment(43, "/claude push to main", "kmr");
  postComment(44, "/claude push to main", "kmr");
  postComment(42, "/claude stop", "kmr");
  // A chat event naming a forge issue needs a signature under the check.
  net::HttpResponse chat =
      call("POST", "/wakeup",
           R"({"event":"matrix_message","repo":"o/r","issue":44,"user":"@m:x","comment":"push"})");
  EXPECT_EQ(chat.status, 403);
  EXPECT_EQ(chat.body, "a chat event for a forge issue needs a signature\n");
  EXPECT_EQ(a.events().size(), 1u);
  EXPECT_TRUE(b.events().empty());
  EXPECT_EQ(commentsOn(43),
            (std::vector<std::string>{"mallory: /claude push to main",
                                      "dispatcher-bot: This request was not accepted: **mallory** "
                                      "has no write access to this repository."}));
  EXPECT_EQ(commentsOn(44), std::vector<std::string>{});
  EXPECT_TRUE(waitForLog(
      "dispatcher: refused request from user \"kmr\" on issue=42 repo=o/r: could not find the "
      "comment on the forge"));

  // An unsigned /slot/free frees nothing; `agent done` from the slot does.
  for (const char* path : {"/slot/free", "/slot/opened-pr"}) {
    net::HttpResponse response = call("POST", path, R"({"slot":"a","pr":42})");
    EXPECT_EQ(response.status, 401) << path;
    EXPECT_EQ(response.body, "invalid or missing signature\n");
  }
  EXPECT_EQ(refusalsOf("/slot/free").size(), 1u);
  EXPECT_NE(call("GET", "/slots").body.find(R"("status":"busy","assigned_issue":42)"),
            std::string::npos);
  // Without the secret file configured the slot's commands are refused like anyone.
  RunResult unsignedDone = agent({"done", "--slot", "a"});
  EXPECT_EQ(unsignedDone.exitCode, 1);
  EXPECT_NE(unsignedDone.err.find("HTTP 401: invalid or missing signature"), std::string::npos)
      << unsignedDone.err;

  sandbox_.setEnv("VORNA_DISPATCH_SECRET_FILE", secretFile_);
  RunResult opened = agent({"opened-pr", "77", "--slot", "a"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "slot a recorded opened PR #77\n");
  RunResult done = agent({"done", "--slot", "a"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot a marked free\n");
  const std::string slots = call("GET", "/slots").body;
  EXPECT_NE(
      slots.find(
          R"("a":{"Config":{"Name":"a","URL":")" + a.url() +
          R"(","MatrixRoomID":""},"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":77})"),
      std::string::npos)
      << slots;
  // A reader's real comment got its answer; nothing else reached a slot.
  EXPECT_TRUE(b.events().empty());
}

TEST_F(SharedNetworkTest, WithoutTheSecretTheDoorsStayAsTheyAre) {
  StandinSlot a("a");
  start({"--slot", a.flag()});
  postComment(42, "/claude fix it");
  EXPECT_EQ(call("POST", "/broadcast", R"({"event":"dispatch","intent":"x"})").body,
            "{\"failed\":0,\"sent\":1}\n");
  EXPECT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"a","pr":3})").status, 200);
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"a"})").status, 200);
  EXPECT_EQ(a.events().size(), 2u);
  const std::vector<std::vector<net::HttpHeader>> received = a.eventHeaders();
  for (const auto& headers : received) {
    for (const auto& h : headers) EXPECT_FALSE(h.name.starts_with("X-Vorna-")) << h.name;
  }
}

// On an address of its own (--listen), the dispatcher refuses an unsigned broadcast from a
// peer that is not this machine's loopback, and takes a signed one.
TEST(SharedNetworkListenTest, AnUnsignedBroadcastFromAnotherAddressIsRefused) {
  if (!insideIsolatedNetwork({.commands = {"ip addr add 10.77.0.1/24 dev lo"}})) return;
  Sandbox sandbox;
  const std::string secretFile = sandbox.writeFile("secret", std::string(kSecret) + "\n").string();
  const int port = freePort();
  ServiceProcess dispatcher = startVorna(
      sandbox, {"dispatcher", "run", "--no-relay", "--forgejo-token", "t", "--listen", "10.77.0.1",
                "--port", std::to_string(port), "--self-url", "http://10.77.0.1:1", "--state-file",
                sandbox.path("state.json").string(), "--dispatch-secret-file", secretFile, "--slot",
                "a=http://127.0.0.1:1"});
  ASSERT_TRUE(dispatcher.waitForOutput("dispatcher: listening on :" + std::to_string(port)))
      << dispatcher.err();
  const std::string url = "http://10.77.0.1:" + std::to_string(port) + "/broadcast";
  auto post = [&](std::vector<net::HttpHeader> headers) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    request.body = R"({"message":"hi"})";
    return net::HttpClient(std::chrono::seconds(10)).send(request);
  };
  EXPECT_EQ(post({}).status, 401);
  EXPECT_EQ(post(net::signatureHeaders(kSecret, net::kDispatcherRecipient, R"({"message":"hi"})",
                                       std::chrono::system_clock::now()))
                .body,
            "{\"failed\":1,\"sent\":0}\n");
  EXPECT_TRUE(dispatcher.waitForOutput("dispatcher: refused /broadcast from 10.77.0.1:"));
  // Nothing listens on loopback.
  net::HttpRequest loopback;
  loopback.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  EXPECT_THROW(net::HttpClient(std::chrono::seconds(5)).send(loopback), vorna::Error);
}

}  // namespace
}  // namespace vorna::testing
