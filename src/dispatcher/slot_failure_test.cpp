/*
 * Checks the operator's wording for each kind of slot failure and the cut that keeps a long reply
 * short. The table pairs an error with its full expected reason, so a change of wording on either
 * side shows up here.
 */
#include "dispatcher/slot_failure.h"

#include <gtest/gtest.h>

namespace vorna::dispatcher {
namespace {

TEST(SlotFailureTest, EachErrorOfACheckOrDeliveryBecomesWhatToLookAt) {
  struct Case {
    // Chooses the function under test: true for a delivery error, false for one from the identity
    // check.
    bool delivery;
    std::string error;
    std::string reason;
  };
  const Case cases[] = {
      {false, "healthz unreachable: Get \"http://s/healthz\": Couldn't connect to server",
       "not answering (healthz unreachable: Get \"http://s/healthz\": Couldn't connect to "
       "server)"},
      {false, "healthz returned 404",
       "answered HTTP 404 on /healthz (healthz returned 404): its --slot URL must be the "
       "listener's base URL, without /wakeup"},
      {false, "healthz returned 503", "answered HTTP 503 on /healthz"},
      {false, "identity mismatch: expected \"a\", got \"b\"",
       "reported another name (identity mismatch: expected \"a\", got \"b\")"},
      {true, "slot returned HTTP 401: invalid or missing dispatch signature",
       "refused the signature (slot returned HTTP 401: invalid or missing dispatch signature): "
       "the dispatcher and the listener must share one dispatch secret"},
      {true, "slot returned HTTP 500: boom", "refused the delivery (slot returned HTTP 500: boom)"},
      {true, "Post \"http://s/wakeup\": Operation timed out",
       "not answering (Post \"http://s/wakeup\": Operation timed out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(c.delivery ? deliveryFailureReason(c.error) : identityFailureReason(c.error),
              c.reason);
  }
}

// A listener's reply text is kept per slot and in every decision: it is cut to a few hundred
// characters (at a character boundary), however long the listener made it.
TEST(SlotFailureTest, AHugeReplyIsCutInTheReason) {
  // Over a million characters, ending in a two-byte one that lies far beyond the cut.
  const std::string reply = "slot returned HTTP 500: " + std::string(1 << 20, 'x') + "é";
  const std::string reason = deliveryFailureReason(reply);
  // The kept 300 characters are ASCII, the ellipsis takes 3 bytes and "refused the delivery ()"
  // 23, which makes 326 bytes.
  EXPECT_LT(reason.size(), 400u);
  // The mark directly after an x shows that the cut fell inside the long run, with the closing
  // bracket still added.
  EXPECT_NE(reason.find("x…)"), std::string::npos) << reason;
}

}  // namespace
}  // namespace vorna::dispatcher
