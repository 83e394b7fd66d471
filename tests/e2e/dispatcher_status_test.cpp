// The operator's view of a running dispatcher: `vorna dispatcher status`, /status.json and the
// status page in a real browser, through a scene of assign, queue, refuse and free.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "dispatcher_fixture.h"

namespace vorna::testing {
namespace {

constexpr const char* kHostile = "<img src=x onerror=alert(1)>";

// Prepares the forge before any dispatcher runs: a bot user for each slot token and enough issues
// for the highest number used here, 23. Starting the dispatcher is left to each test, since its
// flags differ.
class DispatcherStatusTest : public DispatcherE2ETest {
 protected:
  DispatcherStatusTest() {
    forge_.addUser("tok-1", "slot-1-bot");
    forge_.addUser("tok-2", "slot-2-bot");
    addIssues(30);
  }

  // Two slots busy with issues 1 and 2, issue 3 (a hostile intent) and 4..22 queued, 23
  // refused.
  void playScene() {
    // The tokens share the prefix "tok-", so a test can search a view for that prefix and catch a
    // leak of either one. No --queue-limit is given, so the scene relies on the default of 20.
    start({"--slot", slot1_.flag(), "--slot", slot2_.flag(), "--slot-token", "slot-1=tok-1",
           "--slot-token", "slot-2=tok-2"});
    // Order matters: the first two comments take both free slots, so issue 3 becomes the head of
    // the queue.
    postComment(1, "/claude fix the flaky test");
    postComment(2, "/claude write the docs");
    postComment(3, std::string("/claude ") + kHostile);
    // With issue 3 already waiting, 4 to 22 add 19 more and fill the 20 places; 23 is the first
    // one over. A different default limit would need different bounds here and in the tests that
    // count rows.
    for (int issue = 4; issue <= 23; ++issue) postComment(issue, "/claude more work");
    ASSERT_TRUE(waitForLog("dispatcher: queue full (20 items), rejected issue=23 repo=o/r"));
  }

  // Needs playScene first, because it expects issue 3 at the head of the queue. The 200 reply
  // alone does not show that the queue moved, so it waits for the drain's log line; views read
  // afterwards show slot-1 on issue 3 and 19 items waiting.
  void freeSlot1() {
    ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
    ASSERT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=3 repo=o/r to slot=slot-1"));
  }

  StandinSlot slot1_{"slot-1"};
  StandinSlot slot2_{"slot-2"};
};

TEST_F(DispatcherStatusTest, AQueueLimitRefusesBeyondItAndEveryViewShowsIt) {
  start({"--slot", slot1_.flag(), "--slot", slot2_.flag(), "--queue-limit", "3"});
  // Issues 1 and 2 occupy the slots, and 3, 4 and 5 fill the three places, so issue 6 is the first
  // to be refused.
  for (int issue = 1; issue <= 5; ++issue) postComment(issue, "/claude work");
  postComment(6, "/claude too many");
  ASSERT_TRUE(waitForLog("dispatcher: queue full (3 items), rejected issue=6 repo=o/r"));
  // The answer on the forge is polled for separately, so the test does not depend on whether it is
  // posted before or after the log line.
  ASSERT_TRUE(eventually([&] { return !commentsOn(6).empty(); }));
  EXPECT_EQ(commentsOn(6), std::vector<std::string>{"dispatcher-bot: The request queue is full (3 "
                                                    "items). Please retry later."});
  const RunResult table = runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL()});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("QUEUE (3 of 3)"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("refused: queue full (3 waiting); o/r#6 was not queued"),
            std::string::npos)
      << table.out;
  const RunResult json = runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(parseJson(json.out)["queue_limit"], 3);
  const std::string metrics = call("GET", "/metrics").body;
  // The newlines on both sides tie the match to a whole line: a capacity of 30 would not pass, nor
  // would a line that merely mentions the metric.
  EXPECT_NE(metrics.find("\nvorna_dispatcher_queue_capacity 3\n"), std::string::npos) << metrics;
}

TEST_F(DispatcherStatusTest, AQueueLimitBelowOneIsRefusedAtStart) {
  // Zero is the boundary just below the lowest accepted value, and -4 shows that a negative number
  // reaches the same check and is quoted back unchanged.
  for (const char* limit : {"0", "-4"}) {
    const RunResult run = runVorna(sandbox_, {"dispatcher", "run", "--no-relay", "--slot",
                                              slot1_.flag(), "--queue-limit", limit});
    EXPECT_NE(run.exitCode, 0) << limit;
    EXPECT_NE(run.err.find(std::string("invalid --queue-limit ") + limit + ": expected 1 or more"),
              std::string::npos)
        << run.err;
  }
}

TEST_F(DispatcherStatusTest, TheCommandAndStatusJsonAgreeWithSlotsAndQueueThroughTheScene) {
  playScene();
  const RunResult table = runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL()});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  const std::string& out = table.out;
  EXPECT_NE(out.find("slot-1  busy    o/r#1"), std::string::npos) << out;
  EXPECT_NE(out.find("slot-2  busy    o/r#2"), std::string::npos) << out;
  EXPECT_NE(out.find("QUEUE (20 of 20)"), std::string::npos) << out;
  // The leading 1 is the place in the queue, not the issue number: issue 3 waits first.
  EXPECT_NE(out.find(std::string("1   o/r#3   ")), std::string::npos) << out;
  EXPECT_NE(out.find(kHostile), std::string::npos) << out;
  EXPECT_NE(out.find("refused: queue full (20 waiting); o/r#23 was not queued"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("tok-"), std::string::npos) << out;

  // /status.json tells the same as /slots and /queue.
  const RunResult json =
      runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL() + "/", "--json"});
  // The URL given to this run ends in a slash, unlike the one for the table, so both spellings of
  // the base address are covered.
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out.find("tok-"), std::string::npos);
  const JsonMap status = parseJson(json.out);
  const JsonMap slots = parseJson(call("GET", "/slots").body);
  const JsonMap queue = parseJson(call("GET", "/queue").body);
  ASSERT_EQ(status["slots"].size(), 2u);
  for (const JsonMap& slot : status["slots"]) {
    // status.json lists slots as an array with names inside, while /slots keys them by name, so
    // they are paired by name rather than by position. Field names differ too: issue and repo here
    // are assigned_issue and assigned_repo there.
    const JsonMap& same = slots["slots"][slot["name"].get<std::string>()];
    EXPECT_EQ(slot["status"], same["status"]);
    EXPECT_EQ(slot["issue"], same["assigned_issue"]);
    EXPECT_EQ(slot["repo"], same["assigned_repo"]);
    EXPECT_EQ(slot["listener"], "answers");
  }
  // The sizes are asserted before the loop, since the loop indexes both arrays with one counter.
  // Order is compared as well, because place i must hold the same request in both.
  ASSERT_EQ(status["queue"].size(), queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    EXPECT_EQ(status["queue"][i]["issue"], queue[i]["evt"]["issue"]);
    EXPECT_EQ(status["queue"][i]["intent"], queue[i]["intent"]);
  }
  EXPECT_EQ(status["queue"][0]["issue_url"], forge_.url() + "/o/r/issues/3");

  freeSlot1();
  const RunResult after = runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL()});
  EXPECT_NE(after.out.find("slot-1  busy    o/r#3"), std::string::npos) << after.out;
  // One of the 20 waiting requests moved to slot-1 and the refused issue 23 was not kept, which
  // leaves 19.
  EXPECT_NE(after.out.find("QUEUE (19 of 20)"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("from the queue: slot-1 took o/r#3"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("freed: slot-1 reported its work done"), std::string::npos) << after.out;
}

TEST_F(DispatcherStatusTest, AnUnreachableDispatcherIsAClearError) {
  // The port is only picked and nothing is started on it, so the connection is refused. The
  // expected error names the base address the operator gave and also the full request that failed.
  const int port = freePort();
  const RunResult result = runVorna(
      sandbox_, {"dispatcher", "status", "--url", "http://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(result.err.find("Error: reading status from dispatcher at http://127.0.0.1:" +
                            std::to_string(port) + ": Get \"http://127.0.0.1:" +
                            std::to_string(port) + "/status.json\": Couldn't connect to server"),
            std::string::npos)
      << result.err;
}

// When no slot can take a request the decision says what happened to each slot, and the slot
// stays flagged until it takes work again; the requester is told it is queued, as always.
TEST_F(DispatcherStatusTest, AQueuedRequestSaysWhyEachSlotCouldNotTakeItUntilTheSlotRecovers) {
  // The two slots fail in different ways: slot-1 passes its health check but rejects the delivery,
  // while slot-2 already fails the health check because its address has a path appended. Each
  // needs its own explanation in the decision.
  slot1_.refuseWakeup(401, "invalid or missing dispatch signature\n");
  // An operator pasted the listener's /wakeup address.
  start({"--slot", slot1_.flag(), "--slot", "slot-2=" + slot2_.url() + "/wakeup"});
  postComment(1, "/claude fix it");
  EXPECT_EQ(commentsOn(1),
            std::vector<std::string>{"dispatcher-bot: All slots are currently busy — your request "
                                     "has been queued and will be picked up when one becomes "
                                     "available."});
  // Both texts start with the slot's name, as the decision prints them. They are reused below, so
  // the table and the JSON are held to the same wording.
  const std::string refused =
      "slot-1 refused the signature (slot returned HTTP 401: invalid or missing dispatch "
      "signature): the dispatcher and the listener must share one dispatch secret";
  const std::string pasted =
      "slot-2 answered HTTP 404 on /healthz (healthz returned 404): its --slot URL must be the "
      "listener's base URL, without /wakeup";
  RunResult table = runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL()});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("queued: no slot could take o/r#1: " + refused + "; " + pasted +
                           "; it waits at place 1"),
            std::string::npos)
      << table.out;
  EXPECT_NE(table.out.find("LAST FAILURE"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("refused the signature (slot returned HTTP 401"), std::string::npos);

  // Once the listener takes deliveries again, the next request goes to it and its flag is gone;
  // the other slot stays flagged, and a busy slot is named with its work.
  slot1_.refuseWakeup(0);
  // Issue 1 stays in the queue while this newer request goes straight to slot-1. That is why issue
  // 3 is later expected at place 2, behind issue 1, and not at place 1.
  postComment(2, "/claude other work");
  ASSERT_TRUE(waitForLog("dispatcher: assigned issue=2 repo=o/r to slot=slot-1"));
  postComment(3, "/claude third");
  const JsonMap status = parseJson(call("GET", "/status.json").body);
  std::map<std::string, std::string> failures;
  for (const JsonMap& slot : status["slots"]) {
    failures[slot["name"].get<std::string>()] = slot["last_failure"].get<std::string>();
  }
  EXPECT_EQ(failures["slot-1"], "");
  // last_failure holds the reason without the slot's name, so the name is put back in front before
  // comparing with the decision's text.
  EXPECT_EQ("slot-2 " + failures["slot-2"], pasted);
  // The newest decision comes first. Its reason mixes the two kinds of cause: slot-1 is merely
  // busy with issue 2, while slot-2 still carries its failure.
  EXPECT_EQ(status["decisions"][0]["reason"],
            "queued: no slot could take o/r#3: slot-1 busy with o/r#2; " + pasted +
                "; it waits at place 2");
}

// After a finished slot took queued work, it shows no pull request of the earlier work; while
// free it shows the one it opened (comments on it come back to it).
TEST_F(DispatcherStatusTest, ABusySlotShowsOnlyThePullRequestOfItsCurrentWork) {
  start({"--slot", slot1_.flag()});
  postComment(1, "/claude first");
  ASSERT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":5})").status, 200);
  // Fetches the status again on each call, so the same expression can be used before and after the
  // slot changes work. Index 0 is enough because only one slot is configured.
  const auto slotView = [&] { return parseJson(call("GET", "/status.json").body)["slots"][0]; };
  EXPECT_EQ(slotView()["opened_pr"], 5);
  postComment(2, "/claude second");  // queued behind the first
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
  ASSERT_TRUE(waitForLog("dispatcher: queue drain: assigned issue=2 repo=o/r to slot=slot-1"));
  const JsonMap now = slotView();
  EXPECT_EQ(now["issue"], 2);
  // Zero and the empty string stand for no pull request in this view. PR 5 belonged to issue 1,
  // and the slot now works on issue 2.
  EXPECT_EQ(now["opened_pr"], 0);
  EXPECT_EQ(now["pr_url"], "");
  const RunResult table = runVorna(sandbox_, {"dispatcher", "status", "--url", selfURL()});
  EXPECT_NE(table.out.find("slot-1  busy    o/r#2"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find("#5"), std::string::npos) << table.out;
  // The table of record keeps it for routing.
  EXPECT_EQ(parseJson(call("GET", "/slots").body)["slots"]["slot-1"]["opened_pr"], 5);
}

// --- the page in headless Chromium, driven over WebDriver ---

std::string decodeBase64(std::string_view text) {
  // Gives the 6-bit value of a Base64 character, or -1 for anything else. The loop skips the -1
  // cases, so padding and line breaks do not disturb the decoding.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, buffer = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    // Each character adds 6 bits, and a byte is taken from the top of the pending bits once 8 are
    // there. For "TWFu", T=19 and W=22 give 1238 with 12 bits pending; shifting right by 4 yields
    // 77, 'M', and 4 bits stay for the next byte. Older bits remain in the buffer, which is why
    // the result is masked with 0xff. Leftover bits at the end are dropped.
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

// A minimal WebDriver client for one headless Chromium session. The constructor starts
// chromedriver and opens the session, the other calls act on it, and the destructor closes it
// while the driver process still exists, since members are destroyed after the destructor body.
class Browser {
 public:
  explicit Browser(const Sandbox& sandbox)
      : driver_(sandbox, {"/usr/bin/chromedriver", "--port=" + std::to_string(port_)}) {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow. If the driver is not up, the session request below throws.
    EXPECT_TRUE(driver_.waitForPort(port_)) << driver_.err();
    const JsonRecord capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"goog:chromeOptions",
             {{"binary", "/usr/bin/chromium"},
              {"args",
               {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--window-size=1200,1000",
                "--user-data-dir=" + sandbox.path("tmp/chromium").string()}}}}}}}}};
    session_ = command("POST", "/session", toJson(capabilities))["sessionId"];
  }
  // Closing is best effort: an exception leaving a destructor would end the whole test program, so
  // a driver that has already gone is ignored.
  ~Browser() {
    if (!session_.empty()) {
      try {
        command("DELETE", "/session/" + session_, std::nullopt);
      } catch (const std::exception&) {
      }
    }
  }

  void open(const std::string& url) {
    command("POST", path("/url"), toJson(JsonRecord{{"url", url}}));
  }
  // WebDriver runs the script as a function body, so it must use return to hand back a value;
  // without it the result is null.
  JsonMap run(const std::string& script) {
    return command("POST", path("/execute/sync"),
                   toJson(JsonRecord{{"script", script}, {"args", JsonRecord::array()}}));
  }
  // Waits until the script returns true.
  bool until(const std::string& script) {
    return eventually([&] { return run(script) == true; });
  }
  std::string screenshotPng() {
    return decodeBase64(command("GET", path("/screenshot"), {}).get<std::string>());
  }

 private:
  std::string path(const std::string& rest) const { return "/session/" + session_ + rest; }
  // Sends one WebDriver request and unwraps the "value" member that replies are wrapped in. A
  // status other than 200 throws with the reply's text, so a script error fails the test instead
  // of passing as an odd value. Without a body, as for GET and DELETE, no content type is sent.
  JsonMap command(const std::string& method, const std::string& p,
                  std::optional<std::string> body) {
    net::HttpRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port_) + p;
    if (body) request.headers = {{"Content-Type", "application/json"}};
    request.body = std::move(body);
    const net::HttpResponse response = net::HttpClient(std::chrono::seconds(60)).send(request);
    const JsonMap reply = parseJson(response.body);
    if (response.status != 200) throw vorna::Error("webdriver: " + response.body);
    return reply["value"];
  }

  // Must stay declared before driver_: members are initialised in declaration order, and driver_'s
  // command line uses this port.
  int port_ = freePort();
  ServiceProcess driver_;
  std::string session_;
};

TEST_F(DispatcherStatusTest, ThePageShowsTheSceneLiveAndNetworkTextOnlyAsText) {
  if (!std::filesystem::exists("/usr/bin/chromedriver") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/install-deps)";
  }
  // chromedriver serves its clients on the name localhost.
  ASSERT_EQ(testing::localhostUnresolved(), "");
  playScene();
  Browser browser(sandbox_);
  browser.open(selfURL() + "/");
  ASSERT_TRUE(
      browser.until("return document.querySelectorAll('[data-slot]').length === 2 && "
                    "document.querySelectorAll('[data-queue]').length === 20;"));
  // A marker that a reload would lose.
  browser.run("window.sameDocument = true; return true;");

  EXPECT_EQ(
      browser.run("return document.querySelector('[data-slot=\"slot-1\"] .pill').textContent;"),
      "busy");
  // The third cell of the first queue row holds the intent. Had the page parsed it as markup, the
  // cell would contain an image element and its text would be empty, so equality with the raw
  // string shows it was inserted as text.
  EXPECT_EQ(browser.run("return document.querySelector('[data-queue=\"1\"] td:nth-child(3)')"
                        ".textContent;"),
            kHostile);
  EXPECT_EQ(browser.run("return document.querySelectorAll('main img').length;"), 0);
  EXPECT_EQ(browser.run("return document.querySelector('[data-slot=\"slot-1\"] a').href;"),
            forge_.url() + "/o/r/issues/1");

  // Setting this variable to a file path saves a picture of the full scene, taken before slot-1 is
  // freed; unset, the step is skipped.
  if (const char* target = std::getenv("VORNA_STATUS_SCREENSHOT")) {
    std::ofstream(target, std::ios::binary) << browser.screenshotPng();
  }

  freeSlot1();
  // The test does not reload or reopen the page, so the new rows must come from the page's own
  // updating. The marker set earlier then confirms it is still the same document.
  ASSERT_TRUE(
      browser.until("return document.querySelectorAll('[data-queue]').length === 19 && "
                    "document.querySelector('[data-slot=\"slot-1\"] a').textContent === 'o/r#3';"));
  EXPECT_EQ(browser.run("return window.sameDocument === true;"), true);
  const std::string png = browser.screenshotPng();
  // These are the eight signature bytes that begin a PNG, which shows that the screenshot was
  // decoded to binary correctly.
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// A free slot that cannot take work is not shown as ready: not the green badge of a free slot.
TEST_F(DispatcherStatusTest, AFreeSlotThatDoesNotAnswerOrFailedItsLastDeliveryIsNotGreen) {
  if (!std::filesystem::exists("/usr/bin/chromedriver") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/install-deps)";
  }
  StandinSlot ready{"slot-3"};
  slot1_.refuseWakeup(401, "invalid or missing dispatch signature\n");
  start({"--slot", slot1_.flag(), "--slot", slot2_.flag(), "--slot", ready.flag()});
  slot2_.stop();
  postComment(1, "/claude fix it");  // slot-1 and slot-2 fail, slot-3 takes it
  Browser browser(sandbox_);
  browser.open(selfURL() + "/");
  ASSERT_TRUE(browser.until("return document.querySelectorAll('[data-slot]').length === 3;"));
  // Joins the badge's CSS classes and its text, so colour and wording are checked together. "pill
  // busy busy" is the class list "pill busy" followed by the text "busy".
  const auto pill = [&](const std::string& slot) {
    return browser.run("const p = document.querySelector('[data-slot=\"" + slot +
                       "\"] .pill'); return p.className + ' ' + p.textContent;");
  };
  EXPECT_EQ(pill("slot-1"), "pill trouble free · failing");
  EXPECT_EQ(pill("slot-2"), "pill trouble free · no answer");
  EXPECT_EQ(pill("slot-3"), "pill busy busy");
  EXPECT_NE(browser.run("return document.querySelector('[data-slot=\"slot-1\"]').textContent;")
                .get<std::string>()
                .find("refused the signature"),
            std::string::npos);
}

// A paused dispatcher's page says so, with the operator's reason as text; resumed, it does not.
TEST_F(DispatcherStatusTest, ThePageShowsAPauseAndItsReasonOnlyAsText) {
  if (!std::filesystem::exists("/usr/bin/chromedriver") ||
      !std::filesystem::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "chromium and chromium-driver are not installed (scripts/install-deps)";
  }
  ASSERT_EQ(testing::localhostUnresolved(), "");
  start({"--slot", slot1_.flag()});
  Browser browser(sandbox_);
  browser.open(selfURL() + "/");
  ASSERT_TRUE(browser.until("return document.querySelectorAll('[data-slot]').length === 1;"));
  // Checked before the pause, so that the banner showing up later is known to come from the pause
  // and not from the page's initial state.
  EXPECT_EQ(browser.run("return document.getElementById('paused').hidden;"), true);
  const RunResult pause =
      runVorna(sandbox_, {"dispatcher", "pause", "--url", selfURL(), "--reason", kHostile});
  ASSERT_EQ(pause.exitCode, 0) << pause.err;
  // The pause is made from the command line while the page stays open, so the banner is polled for
  // until the page picks the change up; the same holds for its disappearance after resume.
  ASSERT_TRUE(browser.until("return !document.getElementById('paused').hidden;"));
  const std::string banner =
      browser.run("return document.getElementById('paused').textContent;").get<std::string>();
  EXPECT_TRUE(banner.starts_with("Routing paused since ")) << banner;
  EXPECT_NE(banner.find(std::string(": ") + kHostile + " — new requests wait in the queue"),
            std::string::npos)
      << banner;
  EXPECT_EQ(browser.run("return document.querySelectorAll('main img').length;"), 0);
  ASSERT_EQ(runVorna(sandbox_, {"dispatcher", "resume", "--url", selfURL()}).exitCode, 0);
  EXPECT_TRUE(browser.until("return document.getElementById('paused').hidden;"));
}

}  // namespace
}  // namespace vorna::testing
