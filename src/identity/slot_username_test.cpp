#include "identity/slot_username.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(SlotUsernameTest, OperatorAgentAndTrailingNumberMakeTheName) {
  struct Case {
    const char *agent, *operatorName, *slot, *want;
  };
  const Case cases[] = {
      {"claude", "kmr", "vorna-slot-1", "claude-kmr-1"},
      {"claude", "kmr", "kube-slot-12", "claude-kmr-12"},
      {"qwen", "kmr", "vorna-slot-5", "qwen-kmr-5"},
      {"claude", "kmr", "reviewer", "claude-kmr-reviewer"},
      {"claude", "kmr", "slot7", "claude-kmr-slot7"},  // no hyphen before the digits
      {"claude", "kmr", "vorna-slot-1x", "claude-kmr-vorna-slot-1x"},  // digits not at the end
      {"claude", "kmr", "a-1-2", "claude-kmr-2"},                      // the last hyphen counts
      {"claude", "kmr", "slot-٣", "claude-kmr-slot-٣"},                // ASCII digits only
      {"claude", "", "vorna-slot-1", "vorna-slot-1-bot"},
      {"qwen", "", "reviewer", "reviewer-bot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(slotUsername(c.agent, c.operatorName, c.slot), c.want);
  }
  EXPECT_EQ(slotNumber("vorna-slot-007"), "007");
  EXPECT_EQ(slotNumber("vorna-slot-"), std::nullopt);
}

}  // namespace
}  // namespace vorna
