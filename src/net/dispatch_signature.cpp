/*
 * Signs request bodies and checks such signatures with HMAC-SHA256 over the time in seconds, a dot
 * and the body. signatureHeaders builds the two headers for sending; signatureRefusal rebuilds the
 * signed text from the received time header and returns a reason, or nullopt to accept. Both share
 * signedText and hmacSha256, so changing either affects signing and checking alike.
 */
#include "net/dispatch_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <cstdint>

#include "base/error.h"
#include "base/text.h"

namespace vorna::net {
namespace {

constexpr std::string_view kSchemePrefix = "sha256=";
constexpr size_t kMacBytes = 32;

std::string toHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, because a negative char would give a negative index into kDigits. Byte 0xaf becomes
  // "af": 175 >> 4 is 10 and 175 & 15 is 15.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// The MAC of a "sha256=<64 hex digits>" value; nullopt for anything else.
std::optional<std::string> parseSignature(std::string_view value) {
  if (!value.starts_with(kSchemePrefix)) return std::nullopt;
  value.remove_prefix(kSchemePrefix.size());
  // Exactly 64 digits must remain, which keeps the index 2 * i + 1 below within range, at most 63.
  if (value.size() != kMacBytes * 2) return std::nullopt;
  std::string mac(kMacBytes, '\0');
  for (size_t i = 0; i < kMacBytes; ++i) {
    const int high = hexValue(value[2 * i]);
    const int low = hexValue(value[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    mac[i] = static_cast<char>(high * 16 + low);
  }
  return mac;
}

// Decimal digits only (no sign, no blanks), within int64.
std::optional<int64_t> parseUnixSeconds(std::string_view text) {
  // Eighteen digits stay below 10^18, well inside int64, so the subtraction in signatureRefusal
  // cannot overflow either.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end check is what refuses "12x".
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// The dot fixes where the time ends: time "1" with body "23" gives "1.23", while "12" with "3"
// gives "12.3". Without it both would be "123" and share one MAC.
std::string signedText(std::string_view time, std::string_view body) {
  std::string text;
  text.reserve(time.size() + 1 + body.size());
  text.append(time).append(".").append(body);
  return text;
}

}  // namespace

std::string hmacSha256(std::string_view key, std::string_view data) {
  // OpenSSL wants real pointers even for empty inputs.
  static const unsigned char kNothing = 0;
  const void* keyBytes = key.empty() ? static_cast<const void*>(&kNothing) : key.data();
  const auto* dataBytes =
      data.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(data.data());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), keyBytes, static_cast<int>(key.size()), dataBytes, data.size(), mac,
           &size) == nullptr ||
      size != kMacBytes) {
    throw Error("computing HMAC-SHA256 failed");
  }
  // The length is passed explicitly because a MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(mac), size);
}

std::vector<HttpHeader> signatureHeaders(std::string_view secret, std::string_view body,
                                         std::chrono::system_clock::time_point now) {
  const std::string time = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  return {{std::string(kSignatureTimeHeader), time},
          {std::string(kSignatureHeader),
           std::string(kSchemePrefix) + toHex(hmacSha256(secret, signedText(time, body)))}};
}

std::optional<std::string> signatureRefusal(std::string_view secret, std::string_view body,
                                            std::string_view timeHeader,
                                            std::string_view signatureHeader,
                                            std::chrono::system_clock::time_point now) {
  if (signatureHeader.empty()) return "no signature";
  const std::optional<std::string> given = parseSignature(signatureHeader);
  if (!given) return "malformed signature";
  if (timeHeader.empty()) return "no time stamp";
  const std::optional<int64_t> seconds = parseUnixSeconds(timeHeader);
  if (!seconds) return "malformed time stamp";
  const std::string expected = hmacSha256(secret, signedText(timeHeader, body));
  // Compares in constant time, so the duration does not tell how many leading bytes match. Both
  // sides hold kMacBytes, as parseSignature and hmacSha256 ensure.
  if (CRYPTO_memcmp(expected.data(), given->data(), kMacBytes) != 0) return "wrong signature";
  // In whole seconds: a far-off time stamp would overflow the clock's own unit.
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t skew = *seconds - nowSeconds;
  // The limit applies to past and future alike, and a skew of exactly kSignatureMaxAge still
  // passes. Coming after the MAC check, this reason is given only for a correctly signed time.
  if (skew < -kSignatureMaxAge.count() || skew > kSignatureMaxAge.count()) {
    return "time stamp more than 5 minutes away";
  }
  return std::nullopt;
}

}  // namespace vorna::net
