/*
 * Checks the joined messages and the search through causes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(ErrorTest, WrapJoinsContextAndKeepsTheCauseReachable) {
  Error inner("HTTP 404: unknown slot");
  Error outer = wrap("notifying dispatcher", inner);
  EXPECT_STREQ(outer.what(), "notifying dispatcher: HTTP 404: unknown slot");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_STREQ(outer.cause()->what(), "HTTP 404: unknown slot");
  // The match is two levels down; the outer messages contain this text only as a part.
  EXPECT_TRUE(wrap("again", outer).wraps("HTTP 404: unknown slot"));
  EXPECT_FALSE(outer.wraps("something else"));
  // A standard exception is not an Error, so wrap builds one from its message.
  Error fromStd = wrap("reading", std::runtime_error("boom"));
  EXPECT_STREQ(fromStd.what(), "reading: boom");
}

}  // namespace
}  // namespace vorna
