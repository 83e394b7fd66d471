// agent wakeup with --dispatch-secret-file: only dispatch events signed with the secret reach
// the WAKEUP log, /pending, the hook and the event pipe; other events pass as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "events/wakeup_event.h"
#include "listener_fixture.h"
#include "net/dispatch_signature.h"

namespace vorna::testing {
namespace {

using std::chrono::minutes;

// Posts events with chosen signature headers to a listener that runs with a secret file, and once
// without, then compares the HTTP answers with what reached the log, /pending, the hook's files
// and a FIFO. SetUp puts the secret and the hook script into the sandbox, flags() turns them into
// options, and signedNow() and postWith() build and send the requests. Requests go out one after
// another, so the order of events and refusal lines is fixed. The hook alone runs on its own and
// is awaited through the marker file it touches.
constexpr const char* kSecret = "listener-test-secret";
// Writes its files beside the script. The marker is touched last, so once done.good exists the
// matching line in runs is already there.
constexpr const char* kHook = R"sh(d="$(dirname "$0")"
echo "$DISPATCH_INTENT" >> "$d/runs"
touch "$d/done.$DISPATCH_INTENT"
)sh";

// secretFile_ and hookDir_ are filled in SetUp, so flags() is meaningful only after it has run.
class ListenerSignatureTest : public ListenerTest {
 protected:
  void SetUp() override {
    ListenerTest::SetUp();
    // The file ends with a newline while the tests sign with kSecret alone, so a signed dispatch
    // is accepted only if the listener leaves that newline out of the key.
    secretFile_ = sandbox_.writeFile("secret", std::string(kSecret) + "\n").string();
    hookDir_ = sandbox_.makeDir("hook");
    sandbox_.writeFile("hook/hook.sh", kHook);
  }
  std::vector<std::string> flags(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {"--all", "--dispatch-secret-file", secretFile_, "--on-dispatch",
                                    "sh " + (hookDir_ / "hook.sh").string()};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
  // Passes on just the given headers and leaves the status to the caller, unlike send() and
  // post(), so a test can omit the signature or pair it with another body.
  net::HttpResponse postWith(const std::string& body,
                             const std::vector<net::HttpHeader>& headers) const {
    net::HttpRequest request;
    request.method = "POST";
    request.url = ownUrl();
    request.headers = headers;
    request.body = body;
    return net::HttpClient(std::chrono::seconds(10)).send(request);
  }
  // The signature covers the exact bytes of the body: posting any other text with these headers
  // counts as a wrong signature.
  static std::vector<net::HttpHeader> signedNow(const std::string& body,
                                                const std::string& secret = kSecret) {
    return net::signatureHeaders(secret, body, std::chrono::system_clock::now());
  }
  // The reasons of the listener's refusal lines, in order.
  static std::vector<std::string> refusals(const std::string& err) {
    static const std::regex kLine(R"(refused dispatch event from 127\.0\.0\.1:\d+: (.*))");
    std::vector<std::string> out;
    for (const std::string& line : splitLines(err)) {
      std::smatch m;
      if (std::regex_match(line, m, kLine)) out.push_back(m[1]);
    }
    return out;
  }

  std::string secretFile_;
  std::filesystem::path hookDir_;
};

TEST_F(ListenerSignatureTest, OnlyCorrectlySignedDispatchesAreTakenAndRelayEventsPassAsBefore) {
  ServiceProcess listener = start(flags());
  EXPECT_TRUE(listener.waitForOutput("dispatch events must carry the dispatcher's signature\n"));

  const std::string evil = R"({"event":"dispatch","intent":"evil","repo":"o/r","issue":1})";
  // Signed with the right secret for the right body, so its age, one minute past the limit of
  // five, is the sole ground for refusal.
  const std::vector<net::HttpHeader> stale =
      net::signatureHeaders(kSecret, evil, std::chrono::system_clock::now() - minutes(6));
  // Fresh and made with the right secret, but for another body than the one posted below.
  std::vector<net::HttpHeader> tampered = signedNow(R"({"event":"dispatch","intent":"ok"})");
  struct Case {
    const char* name;
    std::vector<net::HttpHeader> headers;
  };
  // The malformed case reuses the stale time stamp, which must be the first header of the list. It
  // is expected to be refused for its form, so that check comes before the one on age.
  const Case refused[] = {
      {"unsigned", {}},
      {"another secret", signedNow(evil, "guessed")},
      {"tampered body", tampered},
      {"replayed after six minutes", stale},
      {"malformed", {{"X-Vorna-Timestamp", stale[0].value}, {"X-Vorna-Signature", "sha256=zz"}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    net::HttpResponse response = postWith(evil, c.headers);
    EXPECT_EQ(response.status, 401);
    // The sender gets the same text whatever the reason; the reason itself appears in the
    // listener's own output.
    EXPECT_EQ(response.body, "invalid or missing dispatch signature\n");
  }
  EXPECT_EQ(
      refusals(listener.err()),
      (std::vector<std::string>{"no signature", "wrong signature", "wrong signature",
                                "time stamp more than 5 minutes away", "malformed signature"}));

  // A relay event needs no signature; a signed dispatch is taken and starts the hook.
  const std::string comment = R"({"event":"issue_comment","comment":"hi","issue":1})";
  const std::string good = R"({"event":"dispatch","intent":"good","repo":"o/r","issue":1})";
  EXPECT_EQ(postWith(comment, {}).status, 200);
  EXPECT_EQ(postWith(good, signedNow(good)).status, 200);
  ASSERT_TRUE(waitForFile(hookDir_ / "done.good"));

  EXPECT_EQ(wakeupLog(), "WAKEUP " + comment + "\nWAKEUP " + good + "\n");
  EXPECT_EQ(send("GET", "/pending").body, "[" + comment + "," + good + "]\n");
  EXPECT_EQ(sandbox_.readFile(hookDir_ / "runs"), "good\n");
  ASSERT_TRUE(terminate(listener).has_value());
  for (const std::string& text : {listener.err(), listener.out(), wakeupLog()}) {
    EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
  }
}

TEST_F(ListenerSignatureTest, ARefusedDispatchNeverReachesTheEventPipe) {
  const std::filesystem::path fifo = sandbox_.path("events.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A non-blocking open for reading returns without waiting for a writer, and the open read end
  // lets the listener open the pipe and leave data in it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ServiceProcess listener = start(flags({"--event-pipe", fifo.string()}));

  const std::string evil = R"({"event":"dispatch","intent":"evil"})";
  const std::string good = R"({"event":"dispatch","intent":"good"})";
  EXPECT_EQ(postWith(evil, {}).status, 401);
  EXPECT_EQ(postWith(evil, signedNow(good)).status, 401);
  EXPECT_EQ(postWith(good, signedNow(good)).status, 200);

  // The pipe write ends before the request is answered: the pipe holds what it will hold.
  const std::string want = formatStreamJSONMessage(good);
  // The 100 spare bytes let surplus output show up as a mismatch instead of being cut off.
  std::string got(want.size() + 100, '\0');
  const ssize_t n = ::read(reader, got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<size_t>(n));
  EXPECT_EQ(got, want);
  ::close(reader);
  ASSERT_TRUE(terminate(listener).has_value());
  // The accepted dispatch went to the pipe; no hook run is expected for it although --on-dispatch
  // is given.
  EXPECT_FALSE(std::filesystem::exists(hookDir_ / "runs"));
}

TEST_F(ListenerSignatureTest, WithoutTheOptionAnUnsignedDispatchIsTakenAsBefore) {
  ServiceProcess listener = start({"--all"});
  const std::string dispatch = R"({"event":"dispatch","intent":"plain"})";
  EXPECT_EQ(postWith(dispatch, {}).status, 200);
  EXPECT_EQ(wakeupLog(), "WAKEUP " + dispatch + "\n");
  ASSERT_TRUE(terminate(listener).has_value());
}

}  // namespace
}  // namespace vorna::testing
