#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

// Passwords of the slots' bot accounts. Nobody ever types one: each is used once, for the
// token request right after it is set, and then forgotten.
namespace vorna::forge {

inline constexpr size_t kBotPasswordLength = 32;
// The 62 ASCII letters and digits.
inline constexpr std::string_view kBotPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills the buffer with random bytes.
using RandomBytes = std::function<void(std::span<unsigned char>)>;

// Bytes from the kernel's cryptographically secure source (getrandom). Throws vorna::Error
// when it cannot be read.
void systemRandomBytes(std::span<unsigned char> buffer);

// kBotPasswordLength characters, each drawn uniformly from kBotPasswordAlphabet: bytes at or
// above the largest multiple of 62 are thrown away, so no character is more likely than
// another.
std::string generateBotPassword(const RandomBytes& randomBytes = systemRandomBytes);

}  // namespace vorna::forge
