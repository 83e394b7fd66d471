/*
 * Checks how a delivery is signed and how a receiver judges it. The HMAC is pinned first to
 * published vectors, because the later tests build their expected signatures with hmacSha256
 * itself and would not notice if it were wrong. Headers made by signatureHeaders are then passed
 * to signatureRefusal, unchanged or with one input altered, and the exact refusal text is
 * compared. All times are fixed values passed in, so the results do not depend on the machine's
 * clock.
 */
#include "net/dispatch_signature.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

namespace vorna::net {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// Going through unsigned char keeps bytes from 0x80 up in the range 128 to 255, and the padding
// gives two digits for each byte: 0x0b becomes "0b", not "b".
std::string hex(std::string_view bytes) {
  std::string out;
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

TEST(DispatchSignature, SignsTheTimeStampAndTheExactBody) {
  const Time at{seconds(1767225600)};
  const std::vector<HttpHeader> headers = signatureHeaders("s3cret", R"({"event":"dispatch"})", at);
  // An ASSERT, because the lines below index both elements and must not run on a shorter vector.
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0].name, "X-Vorna-Timestamp");
  EXPECT_EQ(headers[0].value, "1767225600");
  EXPECT_EQ(headers[1].name, "X-Vorna-Signature");
  // The signed text is spelled out by hand, seconds, a dot, then the body, so a change of
  // separator or order in the signer fails here.
  EXPECT_EQ(headers[1].value,
            "sha256=" + hex(hmacSha256("s3cret", R"(1767225600.{"event":"dispatch"})")));
}

TEST(DispatchSignature, AcceptsOnlyTheRightSecretBodyAndTime) {
  const std::string body = R"({"event":"dispatch","intent":"fix it"})";
  const Time signedAt{seconds(1767225600)};
  const std::vector<HttpHeader> good = signatureHeaders("s3cret", body, signedAt);
  const std::string time = good[0].value;
  const std::string signature = good[1].value;
  std::string upper = signature;
  // Starts at 7, the length of "sha256=", so only the hex digits change case and the scheme stays
  // as it was.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));

  // One delivery as the receiver sees it: `now` is the receiver's clock, and a `refusal` of
  // nullopt means the delivery is accepted.
  struct Case {
    const char* name;
    std::string secret, body, time, signature;
    Time now;
    std::optional<std::string> refusal;
  };
  // The window includes its ends: 300 seconds either way passes, 301 does not. The two oversized
  // time stamps differ in kind: 18 nines still fit in 64 bits, so that value parses and fails on
  // the signature, while 20 nines exceed 64 bits and count as malformed.
  const Case cases[] = {
      {"valid", "s3cret", body, time, signature, signedAt, std::nullopt},
      {"hex digits in upper case", "s3cret", body, time, upper, signedAt, std::nullopt},
      {"five minutes late", "s3cret", body, time, signature, signedAt + seconds(300), std::nullopt},
      {"five minutes early", "s3cret", body, time, signature, signedAt - seconds(300),
       std::nullopt},
      {"replayed after five minutes", "s3cret", body, time, signature, signedAt + seconds(301),
       "time stamp more than 5 minutes away"},
      {"from the future", "s3cret", body, time, signature, signedAt - seconds(301),
       "time stamp more than 5 minutes away"},
      {"another secret", "other", body, time, signature, signedAt, "wrong signature"},
      {"tampered body", "s3cret", R"({"event":"dispatch","intent":"rm -rf"})", time, signature,
       signedAt, "wrong signature"},
      {"body with a blank added", "s3cret", body + " ", time, signature, signedAt,
       "wrong signature"},
      {"time stamp moved", "s3cret", body, "1767225601", signature, signedAt, "wrong signature"},
      {"no signature", "s3cret", body, time, "", signedAt, "no signature"},
      {"no time stamp", "s3cret", body, "", signature, signedAt, "no time stamp"},
      {"other scheme", "s3cret", body, time, "sha1=" + signature.substr(7), signedAt,
       "malformed signature"},
      {"short", "s3cret", body, time, signature.substr(0, signature.size() - 2), signedAt,
       "malformed signature"},
      {"not hex", "s3cret", body, time, "sha256=" + std::string(64, 'g'), signedAt,
       "malformed signature"},
      {"signed time stamp", "s3cret", body, "+1767225600", signature, signedAt,
       "malformed time stamp"},
      {"time stamp with a blank", "s3cret", body, "1767225600 ", signature, signedAt,
       "malformed time stamp"},
      {"huge time stamp", "s3cret", body, "999999999999999999", signature, signedAt,
       "wrong signature"},
      {"time stamp beyond 64 bits", "s3cret", body, "99999999999999999999", signature, signedAt,
       "malformed time stamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signatureRefusal(c.secret, c.body, c.time, c.signature, c.now), c.refusal);
  }
}

// The signature is right for its time stamp, so only the age can refuse it. With the "huge time
// stamp" case above, which is far off too but reports a wrong signature, this fixes the order:
// signature first, then age. The distance, 2335219200 seconds, is also more than a signed 32-bit
// integer holds.
TEST(DispatchSignature, AFarOffTimeStampWithAValidSignatureIsStale) {
  const std::string body = "{}";
  const Time far{seconds(int64_t{4102444800})};  // 2100
  const std::vector<HttpHeader> headers = signatureHeaders("k", body, far);
  EXPECT_EQ(
      signatureRefusal("k", body, headers[0].value, headers[1].value, Time{seconds(1767225600)}),
      "time stamp more than 5 minutes away");
}

}  // namespace
}  // namespace vorna::net
