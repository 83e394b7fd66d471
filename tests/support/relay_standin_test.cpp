// The stand-in relay's faults (paused, twice, no comment ids): the tests of lost and repeated
// deliveries rest on them, so each must do exactly what it says, in-process and over /control.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "net/http_client.h"
#include "standins/relay.h"
#include "standins/slot.h"

namespace vorna::standins {
namespace {

// Registers one slot for repo o/r before each test, so whatever the relay delivers can be read
// back from slot_.events(). Tests drive the relay both over HTTP and by direct calls on relay_,
// and both act on the same state.
class RelayStandinTest : public ::testing::Test {
 protected:
  RelayStandinTest() : slot_("s1") {
    EXPECT_EQ(
        call("POST", "/register", R"({"repo":"o/r","url":")" + slot_.url() + R"(/wakeup"})").status,
        200);
  }

  net::HttpResponse call(const std::string& method, const std::string& path,
                         const std::string& body = "") {
    net::HttpRequest request;
    request.method = method;
    request.url = relay_.url() + path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return client_.send(request);
  }

  // Compact JSON whose text the tests compare byte for byte with what the slot received. The
  // comment id follows from the issue: event(3) carries 103.
  static std::string event(int issue) {
    return R"({"event":"issue_comment","repo":"o/r","issue":)" + std::to_string(issue) +
           R"(,"user":"ann","comment":"/claude go","comment_id":)" + std::to_string(100 + issue) +
           "}";
  }

  net::HttpClient client_{std::chrono::milliseconds(5000)};
  Relay relay_;
  Slot slot_;
};

TEST_F(RelayStandinTest, PausedEventsAreHeldThenDeliveredInOrderOrDropped) {
  for (const char* held : {"deliver", "drop"}) {
    SCOPED_TRACE(held);
    // The slot keeps its events across both rounds, so each round looks only past this mark: 0 in
    // the first, 5 in the second, after four held events and event 5.
    const size_t before = slot_.events().size();
    ASSERT_EQ(call("POST", "/control", R"({"paused":true})").status, 200);
    for (int issue : {1, 2, 3}) {
      const net::HttpResponse r = call("POST", "/events", event(issue));
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(parseJson(r.body), parseJson(R"({"delivered":[],"held":true})"));
    }
    // The fourth event is posted in-process to show that the hold covers this route too; an empty
    // result means nothing was delivered.
    EXPECT_TRUE(relay_.post(event(4)).empty());
    EXPECT_EQ(relay_.heldCount(), 4u);
    EXPECT_EQ(slot_.events().size(), before);
    EXPECT_EQ(parseJson(call("GET", "/control").body),
              parseJson(R"({"comment_ids":true,"held":4,"paused":true,"twice":false})"));

    // In the request "held" says what becomes of the waiting events; in the reply it is the number
    // still waiting.
    const net::HttpResponse resumed =
        call("POST", "/control", std::string(R"({"paused":false,"held":")") + held + "\"}");
    ASSERT_EQ(resumed.status, 200);
    const JsonMap state = parseJson(resumed.body);
    EXPECT_EQ(state["held"], 0);
    EXPECT_EQ(state["paused"], false);
    std::vector<std::string> expected;
    if (std::string(held) == "deliver") {
      EXPECT_EQ(state["delivered"].size(), 4u);
      for (int issue : {1, 2, 3, 4}) expected.push_back(event(issue));
    } else {
      EXPECT_EQ(state["delivered"].size(), 0u);
    }
    const std::vector<std::string> all = slot_.events();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              expected);
    // Resumed: the next event goes straight through.
    ASSERT_EQ(relay_.post(event(5)).size(), 1u);
    EXPECT_EQ(slot_.events().back(), event(5));
  }
  // In-process: the same hold, and a resume that delivers.
  relay_.pause();
  relay_.post(event(6));
  EXPECT_EQ(relay_.resume().size(), 1u);
  EXPECT_EQ(slot_.events().back(), event(6));
}

TEST_F(RelayStandinTest, TwiceAndCommentIds) {
  relay_.setTwice(true);
  // One post yields two deliveries to the same slot, so the event appears there twice.
  const std::vector<Relay::Delivery> twice = relay_.post(event(1));
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[1].status, 200);
  EXPECT_EQ(slot_.events(), (std::vector<std::string>{event(1), event(1)}));

  // Off over /control: one delivery, and the comment id stripped with the rest unchanged.
  ASSERT_EQ(call("POST", "/control", R"({"twice":false,"comment_ids":false})").status, 200);
  // The spaces show what stripping does to the text: the event comes out compact, with its
  // remaining keys in their old order.
  const std::string spaced =
      R"({"event": "issue_comment", "repo": "o/r", "issue": 2, "comment_id": 7, "user": "ann"})";
  EXPECT_EQ(relay_.post(spaced).size(), 1u);
  EXPECT_EQ(slot_.events().back(),
            R"({"event":"issue_comment","repo":"o/r","issue":2,"user":"ann"})");
  // An event without an id passes as it came.
  const std::string plain = R"({"event": "action_run", "repo": "o/r"})";
  // The spaces survive here, so an event with nothing to strip is passed on without being
  // rewritten.
  relay_.post(plain);
  EXPECT_EQ(slot_.events().back(), plain);

  relay_.setCommentIds(true);
  relay_.post(spaced);
  EXPECT_EQ(slot_.events().back(), spaced);
  // Two copies of event(1), the stripped event, the plain one and the untouched spaced one.
  EXPECT_EQ(slot_.events().size(), 5u);
}

TEST_F(RelayStandinTest, ControlRefusesWhatItDoesNotKnow) {
  // In turn: an unknown choice for held, a wrong type, an unknown key, JSON that is not an object,
  // and text that is not JSON.
  for (const char* body : {R"({"held":"later"})", R"({"paused":"yes"})", R"({"pause":true})",
                           R"([true])", "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", "/control", body).status, 400);
  }
  EXPECT_EQ(call("PUT", "/control", "{}").status, 405);
  EXPECT_EQ(call("POST", "/events", "[1]").status, 400);
  // A refused request must leave no trace: the relay is still not paused and holds nothing.
  EXPECT_EQ(relay_.heldCount(), 0u);
  EXPECT_EQ(parseJson(call("GET", "/control").body)["paused"], false);
}

}  // namespace
}  // namespace vorna::standins
