#include "identity/slot_username.h"

#include <gtest/gtest.h>

namespace vorna {
namespace {

TEST(SlotUsernameTest, TakesTheSlotNumberWithAnOperatorAndFallsBackToSlotBotWithout) {
  struct Case {
    const char* agent;
    const char* operatorName;
    const char* slot;
    const char* want;
  };
  const Case cases[] = {
      {"claude", "kmr", "vorna-slot-1", "claude-kmr-1"},
      {"claude", "kmr", "kube-slot-12", "claude-kmr-12"},
      {"qwen", "kmr", "vorna-slot-5", "qwen-kmr-5"},
      {"claude", "kmr", "reviewer", "claude-kmr-reviewer"},
      // Only a hyphen and digits at the very end count.
      {"claude", "kmr", "slot-3a", "claude-kmr-slot-3a"},
      {"claude", "kmr", "slot3", "claude-kmr-slot3"},
      {"claude", "kmr", "a-1-22", "claude-kmr-22"},
      {"claude", "kmr", "-", "claude-kmr--"},
      // Digits of other scripts are not decimal digits here.
      {"claude", "kmr", "slot-\u0663", "claude-kmr-slot-\u0663"},
      {"claude", "", "vorna-slot-1", "vorna-slot-1-bot"},
      {"claude", "", "reviewer", "reviewer-bot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slot);
    EXPECT_EQ(slotUsername(c.agent, c.operatorName, c.slot), c.want);
  }
}

}  // namespace
}  // namespace vorna
