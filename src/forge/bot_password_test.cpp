#include "forge/bot_password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vorna::forge {
namespace {

// Hands out the given bytes in order, over and over.
RandomBytes cycling(std::vector<unsigned char> bytes) {
  return [bytes, next = size_t{0}](std::span<unsigned char> buffer) mutable {
    for (unsigned char& b : buffer) b = bytes[next++ % bytes.size()];
  };
}

TEST(BotPasswordTest, MapsEachByteBelow248OntoTheAlphabetAndSkipsTheRest) {
  // 0 -> a, 61 -> 9, 62 -> a again, 247 -> 9; 248..255 would favour the first eight
  // characters and are skipped.
  const std::string password =
      generateBotPassword(cycling({0, 248, 61, 255, 62, 250, 247, 25, 26, 52}));
  EXPECT_EQ(password, "a9a9zA0a9a9zA0a9a9zA0a9a9zA0a9a9");
}

TEST(BotPasswordTest, KeepsDrawingWhileTheSourceGivesOnlyUnusableBytes) {
  int calls = 0;
  const std::string password = generateBotPassword([&](std::span<unsigned char> buffer) {
    for (unsigned char& b : buffer) b = ++calls <= 300 ? 255 : 1;
  });
  EXPECT_EQ(password, std::string(kBotPasswordLength, 'b'));
}

TEST(BotPasswordTest, SystemPasswordsAre32LettersOrDigitsAndDiffer) {
  std::set<std::string> seen;
  std::set<char> used;
  for (int i = 0; i < 200; ++i) {
    const std::string password = generateBotPassword();
    ASSERT_EQ(password.size(), kBotPasswordLength);
    for (char c : password) {
      ASSERT_NE(kBotPasswordAlphabet.find(c), std::string_view::npos) << password;
      used.insert(c);
    }
    seen.insert(password);
  }
  EXPECT_EQ(seen.size(), 200u);
  // 6400 draws leave a character of the alphabet unused with a chance below 1e-40.
  EXPECT_EQ(used.size(), kBotPasswordAlphabet.size());
}

}  // namespace
}  // namespace vorna::forge
