/*
 * Checks how slot values from flags, a token file and credentials are combined, and the exact text
 * of each error. Slots are built first and then changed in place, as the functions require.
 * Malformed tokens are spelled "secret" throughout, so one search of the message shows whether an
 * error repeats one.
 */
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/test_util.h"

namespace vorna::dispatcher {
namespace {

using vorna::testing::errorOf;

TEST(SlotFlagsTest, BuildsSlotsWithTokensAndRooms) {
  // Covers a repeated name, which stays as a separate entry, and a URL that itself contains "=".
  auto slots = parseSlotFlags({"a=http://127.0.0.1:1", "b=http://h:2/x=y", "a=http://new"});
  // The second value for b replaces the first and keeps its inner "=", giving "tok=2".
  applySlotTokens(slots, {"b=tok-1", "b=tok=2"});
  // One room value reaches both entries named a.
  applySlotMatrixRooms(slots, {"a=!r:x"});
  const std::vector<SlotConfig> want = {
      {"a", "http://127.0.0.1:1", "", "!r:x"},
      {"b", "http://h:2/x=y", "tok=2", ""},
      {"a", "http://new", "", "!r:x"},
  };
  EXPECT_EQ(slots, want);
}

TEST(SlotFlagsTest, RejectsMalformedValuesWithoutRepeatingTokens) {
  // Gives each case a new list with the single slot a, so z is an unknown name.
  auto slots = [] { return parseSlotFlags({"a=http://h:1"}); };
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* want;
  };
  const Case cases[] = {
      {"no slot", [] { parseSlotFlags({}); }, "at least one --slot is required"},
      {"no =", [] { parseSlotFlags({"a"}); }, "invalid --slot \"a\": expected name=URL"},
      {"empty name", [] { parseSlotFlags({"=http://h"}); },
       "invalid --slot \"=http://h\": expected name=URL"},
      {"empty URL", [] { parseSlotFlags({"a="}); }, "invalid --slot \"a=\": expected name=URL"},
      {"token without =",
       [&] {
         auto s = slots();
         applySlotTokens(s, {"secret"});
       },
       "invalid --slot-token value: expected name=token"},
      {"token for unknown slot",
       [&] {
         auto s = slots();
         applySlotTokens(s, {"z=secret"});
       },
       "--slot-token: no --slot named \"z\""},
      {"room without name",
       [&] {
         auto s = slots();
         applySlotMatrixRooms(s, {"=!r"});
       },
       "invalid --slot-matrix-room \"=!r\": expected name=roomID"},
      {"room for unknown slot",
       [&] {
         auto s = slots();
         applySlotMatrixRooms(s, {"z=!r"});
       },
       "--slot-matrix-room \"z=!r\": no --slot named \"z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = errorOf(c.call);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

TEST(SlotFlagsTest, ATokenFileTakesNameTokenLinesAndTheShellFormOfProvisioning) {
  auto slots = parseSlotFlags({"a=http://h:1", "b=http://h:2", "c=http://h:3"});
  // Mixes the accepted forms: a comment, the shell form with a CRLF end, a blank line, a plain
  // pair with spaces around it, and a second token for a.
  applySlotTokenLines(slots, "f",
                      "# provisioned 2027-01-04\n"
                      "--slot-token a=tok-a\r\n"
                      "\n"
                      "  b=tok=b  \n"
                      "a=tok-a2");  // the last line for a name wins; no final line end needed
  EXPECT_EQ(slots[0].token, "tok-a2");
  EXPECT_EQ(slots[1].token, "tok=b");
  EXPECT_EQ(slots[2].token, "");

  // Each slot without a token yet takes its credentials entry's forgejo_token.
  const CredentialsMap credentials = {
      {"b", {"cred-b", "", "", ""}}, {"c", {"cred-c", "", "", ""}}, {"z", {"cred-z", "", "", ""}}};
  // Only c is filled and reported: a and b already have tokens from the file, and the entry for z
  // matches no slot and is ignored without an error.
  EXPECT_EQ(applyCredentialsTokens(slots, credentials), std::vector<std::string>{"c"});
  EXPECT_EQ(slots[1].token, "tok=b");
  EXPECT_EQ(slots[2].token, "cred-c");

  const std::pair<const char*, const char*> bad[] = {
      {"a=ok\nsecret\n", "--slot-token-file f line 2: expected name=token"},
      {"--slot-token =secret", "--slot-token-file f line 1: expected name=token"},
      {"\n\nz=secret", "--slot-token-file f line 3: no --slot named \"z\""},
  };
  for (const auto& c : bad) {
    const std::string got = errorOf([&] { applySlotTokenLines(slots, "f", c.first); });
    EXPECT_EQ(got, c.second);
    EXPECT_EQ(got.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace vorna::dispatcher
