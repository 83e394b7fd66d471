/*
 * Checks how a dispatch is signed and how a listener judges it. signatureHeaders turns a secret,
 * recipient, body, time, delivery id and optional epoch into headers; fieldsOf reorders them for
 * SignatureCheck::refusal, which answers std::nullopt for an accepted delivery and otherwise the
 * reason as text. A check remembers the ids it took and the highest epoch, so the order of calls
 * on one check matters, and tests that need a blank memory make a new one. The current time is an
 * argument, so no test has to wait for a window to pass.
 */
#include "net/dispatch_signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <limits>

#include "base/error.h"

namespace vorna::net {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

std::string hex(std::string_view bytes) {
  std::string out;
  // As unsigned char a byte reaches fmt as a number from 0 to 255, and the width of 2 keeps the
  // leading zero: 0x0b gives "0b", so the 32 bytes of a digest always give 64 digits.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

TEST(HmacSha256, MatchesTheRfc4231Vectors) {
  // Test cases 1 and 2 of RFC 4231.
  EXPECT_EQ(hex(hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// Pins the header order, which fieldsOf relies on, and the exact text under the signature: time
// stamp, delivery id, recipient length, recipient and body.
TEST(DispatchSignature, SignsTheTimeStampTheDeliveryTheRecipientAndTheExactBody) {
  const Time at{seconds(1767225600)};
  const std::vector<HttpHeader> headers =
      signatureHeaders("s3cret", "vorna-slot-2", R"({"event":"dispatch"})", at, "d1");
  // ASSERT rather than EXPECT, because the lines below index the headers and would read past the
  // end of a shorter list.
  ASSERT_EQ(headers.size(), 4u);
  EXPECT_EQ(headers[0].name, "X-Vorna-Timestamp");
  EXPECT_EQ(headers[0].value, "1767225600");
  EXPECT_EQ(headers[1].name, "X-Vorna-Delivery");
  EXPECT_EQ(headers[1].value, "d1");
  EXPECT_EQ(headers[2].name, "X-Vorna-Recipient");
  EXPECT_EQ(headers[2].value, "vorna-slot-2");
  EXPECT_EQ(headers[3].name, "X-Vorna-Signature");
  // The 12 is the length of "vorna-slot-2"; it stands before the colon, so the end of the
  // recipient is fixed by the count and not by the next dot.
  EXPECT_EQ(headers[3].value, "sha256=" + hex(hmacSha256("s3cret",
                                                         "1767225600.d1.12:vorna-slot-2."
                                                         R"({"event":"dispatch"})")));
  // Every delivery gets an id of its own.
  const auto a = signatureHeaders("s3cret", "r", "{}", at);
  // The same arguments as for `a`, so a differing id can only come from the call itself.
  const auto b = signatureHeaders("s3cret", "r", "{}", at);
  EXPECT_EQ(a[1].value.size(), 32u);
  EXPECT_NE(a[1].value, b[1].value);
}

// Maps header order to field order: headers hold time, delivery, recipient, signature, while the
// fields take time, signature, delivery, recipient. Needs at least four headers; a missing fifth
// becomes an empty epoch. The epoch is a view into `headers`, so the list must outlive the use of
// the result; a temporary list in the same expression as the refusal call does.
SignatureFields fieldsOf(const std::vector<HttpHeader>& headers) {
  return {headers[0].value, headers[3].value, headers[1].value, headers[2].value,
          headers.size() > 4 ? std::string_view(headers[4].value) : std::string_view()};
}

// The epoch has to be part of the signed text, not just a header, or it could be altered in
// transit unnoticed.
TEST(DispatchSignature, AnEpochIsSignedAfterTheDeliveryIdAndTravelsInAFifthHeader) {
  const Time at{seconds(1767225600)};
  const std::string body = R"({"event":"dispatch"})";
  const std::vector<HttpHeader> headers =
      signatureHeaders("s3cret", "vorna-slot-2", body, at, "d1", 42);
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[4].name, "X-Vorna-Epoch");
  EXPECT_EQ(headers[4].value, "42");
  // Compared with the text signed without an epoch, "42." is inserted between the delivery id and
  // the recipient length; nothing else moves.
  EXPECT_EQ(headers[3].value,
            "sha256=" + hex(hmacSha256("s3cret", "1767225600.d1.42.12:vorna-slot-2." + body)));
  // Epoch 0 is none: the headers without an epoch, exactly.
  const auto none = signatureHeaders("s3cret", "vorna-slot-2", body, at, "d1", 0);
  const auto plain = signatureHeaders("s3cret", "vorna-slot-2", body, at, "d1");
  ASSERT_EQ(none.size(), 4u);
  for (size_t i = 0; i < none.size(); ++i) EXPECT_EQ(none[i].value, plain[i].value);
  // A negative epoch is refused at signing, so it never gets as far as a header.
  EXPECT_THROW(signatureHeaders("s3cret", "r", body, at, "d1", -1), Error);
}

// Follows one check through a change of leader: once epoch 5 is taken, 3 and a missing epoch are
// both refused as lower, while 5 itself stays good for further deliveries.
TEST(DispatchSignature, AListenerTakesNoEpochLowerThanTheHighestItTook) {
  // One listener's check, in order: each step is a delivery and what the check says.
  const Time at{seconds(1767225600)};
  const std::string body = R"({"event":"dispatch","intent":"fix it"})";
  SignatureCheck check("k", "slot-1", kMaxSeenDeliveries, EpochFence::kOn);
  // Each signing gets a fresh id (id1, id2, ...), so a step is refused as a replay only where the
  // same headers are used twice on purpose.
  int next = 0;
  auto signedWith = [&](int64_t epoch) {
    return signatureHeaders("k", "slot-1", body, at, "id" + std::to_string(++next), epoch);
  };
  const auto epoch5 = signedWith(5);
  const auto early3 = signedWith(3);  // signed by the deposed leader, delivered late
  auto raised = signedWith(3);        // its epoch header changed to a higher one
  // The signature still covers epoch 3, so the header no longer matches it. Were 9 believed, the
  // fence would rise to 9 and shut out the leader with epoch 5.
  raised[4].value = "9";
  auto stripped = signedWith(6);  // its epoch header removed
  // Without the header the check rebuilds the signed text with no epoch in it, which differs from
  // the text signed with 6.
  stripped.pop_back();
  auto added = signedWith(0);  // an epoch header put on a delivery signed without one
  added.push_back({"X-Vorna-Epoch", "6"});
  const std::string lower3 =
      "epoch 3, lower than epoch 5 already taken (from a dispatcher since replaced)";
  struct Step {
    const char* name;
    std::vector<HttpHeader> headers;
    std::optional<std::string> refusal;
  };
  // The steps share one check and must run in this order. All headers are signed before the first
  // step runs, so the order of signing is not the order of arrival: `early3` was signed after
  // `epoch5`. The replay carries epoch 5, which is not lower than 5, and is therefore caught by
  // its id and not by the fence.
  const Step steps[] = {
      {"no epoch, nothing taken yet", signedWith(0), std::nullopt},
      {"a first epoch", signedWith(3), std::nullopt},
      {"the same epoch again", signedWith(3), std::nullopt},
      {"a higher epoch", epoch5, std::nullopt},
      {"its replay", epoch5, "delivery " + epoch5[1].value + " already taken"},
      {"a lower epoch", early3, lower3},
      {"no epoch once one was taken", signedWith(0),
       "no epoch, lower than epoch 5 already taken (from a dispatcher since replaced)"},
      {"an epoch header raised", raised, "wrong signature"},
      {"an epoch header removed", stripped, "wrong signature"},
      {"an epoch header added", added, "wrong signature"},
      // None of the refused ones moved the highest epoch.
      {"the highest epoch still", signedWith(5), std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(check.refusal(body, fieldsOf(step.headers), at), step.refusal);
  }
  // The refused 9 and 6 left no trace; only accepted epochs count.
  EXPECT_EQ(check.highestEpoch(), 5);
  // The largest epoch a signer can write is read back.
  const int64_t largest = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(
      check.refusal(body, fieldsOf(signatureHeaders("k", "slot-1", body, at, "max", largest)), at),
      std::nullopt);
  // From here on this check refuses any lower epoch, which the malformed cases below have to get
  // past.
  EXPECT_EQ(check.highestEpoch(), largest);

  // The dispatcher's own doors, which agents sign without an epoch, fence nothing.
  SignatureCheck door("k", "slot-1");
  // This check is made without EpochFence::kOn: after epoch 5 it still takes a delivery that has
  // none.
  EXPECT_EQ(door.refusal(body, fieldsOf(signatureHeaders("k", "slot-1", body, at, "a", 5)), at),
            std::nullopt);
  EXPECT_EQ(door.refusal(body, fieldsOf(signatureHeaders("k", "slot-1", body, at, "b")), at),
            std::nullopt);

  // An epoch is written one way only.
  for (const char* malformed : {"0", "05", "-5", "+5", "5 ", "x", "9223372036854775808"}) {
    SCOPED_TRACE(malformed);
    auto headers = signatureHeaders("k", "slot-1", body, at, "m", 5);
    headers[4].value = malformed;
    EXPECT_EQ(check.refusal(body, fieldsOf(headers), at),
              "malformed epoch \"" + std::string(malformed) + "\"");
  }
}

// Starts from one valid delivery and varies its parts, to pin both the verdict and which reason is
// given when several would fit.
TEST(DispatchSignature, AcceptsOnlyTheRightSecretRecipientBodyAndTime) {
  const std::string body = R"({"event":"dispatch","intent":"fix it"})";
  const Time signedAt{seconds(1767225600)};
  const std::vector<HttpHeader> good = signatureHeaders("s3cret", "slot-1", body, signedAt, "id");
  const std::string time = good[0].value;
  const std::string signature = good[3].value;
  std::string upper = signature;
  // Starts at 7 to leave the prefix "sha256=" in lower case; only the digits after it change.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The length of the recipient is signed: "a.b" with body "c" is not "a" with body "b.c".
  const std::vector<HttpHeader> dotted =
      signatureHeaders("s3cret", "slot-1", "x." + body, signedAt, "id");

  struct Case {
    const char* name;
    // `recipient` is who the check believes it is, `claimed` is what the recipient header says.
    // They differ when a delivery reaches the wrong slot.
    std::string secret, recipient, body, time, signature, delivery, claimed;
    Time now;
    std::optional<std::string> refusal;
  };
  // The window includes its ends: 300 seconds either way pass, 301 do not. For the shifted case,
  // `dotted` was signed over "6:slot-1.x." and the body, while a check for "slot-1.x" computes
  // "8:slot-1.x." and the body; without the length both texts would be equal. The cases with a
  // malformed id or time stamp keep the old signature, so they also show that the form is judged
  // before the signature.
  const Case cases[] = {
      {"valid", "s3cret", "slot-1", body, time, signature, "id", "slot-1", signedAt, std::nullopt},
      {"hex digits in upper case", "s3cret", "slot-1", body, time, upper, "id", "slot-1", signedAt,
       std::nullopt},
      {"five minutes late", "s3cret", "slot-1", body, time, signature, "id", "slot-1",
       signedAt + seconds(300), std::nullopt},
      {"five minutes early", "s3cret", "slot-1", body, time, signature, "id", "slot-1",
       signedAt - seconds(300), std::nullopt},
      {"replayed after five minutes", "s3cret", "slot-1", body, time, signature, "id", "slot-1",
       signedAt + seconds(301), "time stamp more than 5 minutes away"},
      {"from the future", "s3cret", "slot-1", body, time, signature, "id", "slot-1",
       signedAt - seconds(301), "time stamp more than 5 minutes away"},
      {"another secret", "other", "slot-1", body, time, signature, "id", "slot-1", signedAt,
       "wrong signature"},
      {"another slot, the header left", "s3cret", "slot-2", body, time, signature, "id", "slot-1",
       signedAt, R"(signed for "slot-1", not for "slot-2")"},
      {"another slot, the header changed", "s3cret", "slot-2", body, time, signature, "id",
       "slot-2", signedAt, "wrong signature"},
      {"no recipient", "s3cret", "slot-1", body, time, signature, "id", "", signedAt,
       R"(signed for "", not for "slot-1")"},
      {"recipient and body shifted", "s3cret", "slot-1.x", body, time, dotted[3].value, "id",
       "slot-1.x", signedAt, "wrong signature"},
      {"another delivery id", "s3cret", "slot-1", body, time, signature, "id2", "slot-1", signedAt,
       "wrong signature"},
      {"no delivery id", "s3cret", "slot-1", body, time, signature, "", "slot-1", signedAt,
       "no delivery id"},
      {"delivery id with a dot", "s3cret", "slot-1", body, time, signature, "i.d", "slot-1",
       signedAt, "malformed delivery id"},
      {"delivery id too long", "s3cret", "slot-1", body, time, signature, std::string(65, 'a'),
       "slot-1", signedAt, "malformed delivery id"},
      {"tampered body", "s3cret", "slot-1", R"({"event":"dispatch","intent":"rm -rf"})", time,
       signature, "id", "slot-1", signedAt, "wrong signature"},
      {"body with a blank added", "s3cret", "slot-1", body + " ", time, signature, "id", "slot-1",
       signedAt, "wrong signature"},
      {"time stamp moved", "s3cret", "slot-1", body, "1767225601", signature, "id", "slot-1",
       signedAt, "wrong signature"},
      {"no signature", "s3cret", "slot-1", body, time, "", "id", "slot-1", signedAt,
       "no signature"},
      {"no time stamp", "s3cret", "slot-1", body, "", signature, "id", "slot-1", signedAt,
       "no time stamp"},
      {"other scheme", "s3cret", "slot-1", body, time, "sha1=" + signature.substr(7), "id",
       "slot-1", signedAt, "malformed signature"},
      {"short", "s3cret", "slot-1", body, time, signature.substr(0, signature.size() - 2), "id",
       "slot-1", signedAt, "malformed signature"},
      {"not hex", "s3cret", "slot-1", body, time, "sha256=" + std::string(64, 'g'), "id", "slot-1",
       signedAt, "malformed signature"},
      {"signed time stamp", "s3cret", "slot-1", body, "+1767225600", signature, "id", "slot-1",
       signedAt, "malformed time stamp"},
      {"time stamp beyond 64 bits", "s3cret", "slot-1", body, "99999999999999999999", signature,
       "id", "slot-1", signedAt, "malformed time stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A check of its own for each case: an accepted one uses its id up.
    SignatureCheck check(c.secret, c.recipient);
    // The fields go in directly, without fieldsOf, so that each can be empty or malformed on its
    // own.
    EXPECT_EQ(check.refusal(c.body, {c.time, c.signature, c.delivery, c.claimed}, c.now),
              c.refusal);
  }
}

// An id is used up by acceptance alone, and the time stamp takes over the protection once the
// window has closed.
TEST(DispatchSignature, ADeliveryIsTakenOnceWithinTheWindow) {
  const Time at{seconds(1767225600)};
  SignatureCheck check("k", "slot-1");
  const auto first = signatureHeaders("k", "slot-1", "{}", at, "one");
  EXPECT_EQ(check.refusal("{}", fieldsOf(first), at), std::nullopt);
  // At 299 seconds the time stamp still passes, so only the remembered id can stop the replay.
  EXPECT_EQ(check.refusal("{}", fieldsOf(first), at + seconds(299)), "delivery one already taken");
  // Refused later by its time stamp; a new id is taken.
  EXPECT_EQ(check.refusal("{}", fieldsOf(first), at + seconds(301)),
            "time stamp more than 5 minutes away");
  EXPECT_EQ(check.refusal("{}", fieldsOf(signatureHeaders("k", "slot-1", "{}", at, "two")), at),
            std::nullopt);
  // A refused delivery does not use its id up.
  const auto forged = signatureHeaders("guess", "slot-1", "{}", at, "three");
  // If a wrongly signed delivery used up its id, anybody could block a real one by sending its id
  // first. The rightly signed "three" below is still taken.
  EXPECT_EQ(check.refusal("{}", fieldsOf(forged), at), "wrong signature");
  EXPECT_EQ(check.refusal("{}", fieldsOf(signatureHeaders("k", "slot-1", "{}", at, "three")), at),
            std::nullopt);
}

TEST(DispatchSignature, AFullTableForgetsTheOldestAndStillTakesAFreshDelivery) {
  // Anyone who can make the dispatcher deliver (a relay event it forwards) fills the table: a
  // full table must not lock the dispatcher out for the rest of the window, and an id it
  // forgets must not become replayable.
  const Time at{seconds(1767225600)};
  // Room for three ids, so the fourth delivery already has to push one out.
  SignatureCheck check("k", "s", 3);
  // Signing the same id and time again gives the same headers, so calling take twice with them is
  // a true replay.
  auto take = [&](const std::string& id, Time signedAt, Time now) {
    return check.refusal("{}", fieldsOf(signatureHeaders("k", "s", "{}", signedAt, id)), now);
  };
  const std::string forgotten =
      "time stamp no later than the oldest delivery id kept (at most 3 are kept)";
  EXPECT_EQ(take("a", at, at), std::nullopt);
  EXPECT_EQ(take("b", at + seconds(10), at + seconds(10)), std::nullopt);
  EXPECT_EQ(take("c", at + seconds(20), at + seconds(20)), std::nullopt);
  // Full: "a" (the oldest) is forgotten to make room for "d"...
  EXPECT_EQ(take("d", at + seconds(30), at + seconds(30)), std::nullopt);
  // ... and cannot come again, nor can anything stamped as early, under any id.
  EXPECT_EQ(take("a", at, at + seconds(31)), forgotten);
  // "e" was never taken. It is refused for its stamp alone, since the check can no longer tell
  // which ids stamped that early it has seen.
  EXPECT_EQ(take("e", at, at + seconds(31)), forgotten);
  // The ones still held are refused as taken.
  EXPECT_EQ(take("b", at + seconds(10), at + seconds(31)), "delivery b already taken");
  EXPECT_EQ(take("d", at + seconds(30), at + seconds(31)), "delivery d already taken");
  // A flood within one second: the next second's delivery is taken again.
  EXPECT_EQ(take("f", at + seconds(40), at + seconds(40)), std::nullopt);
  EXPECT_EQ(take("g", at + seconds(40), at + seconds(40)), std::nullopt);
  EXPECT_EQ(take("h", at + seconds(40), at + seconds(40)), std::nullopt);
  // "f", "g" and "h" pushed out "b", "c" and "d", so all three places now hold stamps of +40.
  // Making room for "i", also +40, would mean forgetting an id whose stamp is no older than the
  // newcomer's, so "i" is refused instead.
  EXPECT_EQ(take("i", at + seconds(40), at + seconds(40)), forgotten);
  // "g" is still known half a second later: refusing "i" did not push it out.
  EXPECT_EQ(take("g", at + seconds(40), at + seconds(40) + std::chrono::milliseconds(500)),
            "delivery g already taken");
  // A stamp of +41 is later than the oldest one kept, so room is made again. The lockout lasts
  // only for stamps of the crowded second.
  EXPECT_EQ(take("j", at + seconds(41), at + seconds(41)), std::nullopt);
  // Ids that left the window make room without forgetting anything.
  SignatureCheck roomy("k", "s", 1);
  EXPECT_EQ(roomy.refusal("{}", fieldsOf(signatureHeaders("k", "s", "{}", at, "x")), at),
            std::nullopt);
  // At +301 a replay of "x" would fail by its time stamp, so its id need not be held and the
  // single place is free for "y".
  EXPECT_EQ(roomy.refusal("{}", fieldsOf(signatureHeaders("k", "s", "{}", at + seconds(301), "y")),
                          at + seconds(301)),
            std::nullopt);
}

// Time stamps are whole seconds, so the window stays open through +300.999 s. An id dropped
// exactly 300 seconds after its stamp would leave almost a second in which a replay passes.
TEST(DispatchSignature, AnIdIsHeldForAsLongAsItsTimeStampIsAccepted) {
  // Taken half-way through a second, replayed in the last instant its time stamp still passes.
  const Time at{seconds(1767225600)};
  const auto headers = signatureHeaders("k", "s", "{}", at, "edge");
  for (const auto taken : {std::chrono::milliseconds(0), std::chrono::milliseconds(500),
                           std::chrono::milliseconds(999)}) {
    // A new check for each starting instant, or the second round would find the id already taken.
    SignatureCheck check("k", "s");
    // The replays below prove nothing unless this first delivery was taken, hence ASSERT.
    ASSERT_EQ(check.refusal("{}", fieldsOf(headers), at + taken), std::nullopt);
    for (const auto later : {std::chrono::milliseconds(300'000), std::chrono::milliseconds(300'600),
                             std::chrono::milliseconds(300'999)}) {
      EXPECT_EQ(check.refusal("{}", fieldsOf(headers), at + later), "delivery edge already taken")
          << "taken at +" << taken.count() << " ms, replayed at +" << later.count() << " ms";
    }
    // One millisecond after the last replay above, the time stamp takes over as the reason, with
    // no gap between the two.
    EXPECT_EQ(check.refusal("{}", fieldsOf(headers), at + seconds(301)),
              "time stamp more than 5 minutes away");
  }
}

TEST(DispatchSignature, AFarOffTimeStampWithAValidSignatureIsStale) {
  const Time far{seconds(int64_t{4102444800})};  // 2100
  SignatureCheck check("k", "s");
  EXPECT_EQ(check.refusal("{}", fieldsOf(signatureHeaders("k", "s", "{}", far)),
                          Time{seconds(1767225600)}),
            "time stamp more than 5 minutes away");
}

}  // namespace
}  // namespace vorna::net
