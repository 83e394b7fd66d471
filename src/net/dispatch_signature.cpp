/*
 * Signs deliveries with HMAC-SHA256 and decides whether a received one is accepted. Signer and
 * checker build the signed text with the same helper, so a change to its layout changes both sides
 * at once. A check first parses the fields, then compares the MAC and the time stamp, and only
 * then takes the lock to look at the remembered ids and epochs. Those are shared between threads,
 * and an id or epoch enters them only when its delivery is accepted.
 */
#include "net/dispatch_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "sys/secure_random.h"

namespace vorna::net {
namespace {

constexpr std::string_view kSchemePrefix = "sha256=";
// Both the hex length accepted by parseSignature and the number of bytes compared in refusal
// follow from this.
constexpr size_t kMacBytes = 32;

// The MAC of a "sha256=<64 hex digits>" value; nullopt for anything else.
std::optional<std::string> parseSignature(std::string_view value) {
  if (!value.starts_with(kSchemePrefix)) return std::nullopt;
  value.remove_prefix(kSchemePrefix.size());
  // Checked before the loop, which reads up to index 63.
  if (value.size() != kMacBytes * 2) return std::nullopt;
  std::string mac(kMacBytes, '\0');
  for (size_t i = 0; i < kMacBytes; ++i) {
    const int high = hexValue(value[2 * i]);
    const int low = hexValue(value[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Two digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    mac[i] = static_cast<char>(high * 16 + low);
  }
  return mac;
}

// Decimal digits only (no sign, no blanks), within int64.
std::optional<int64_t> parseUnixSeconds(std::string_view text) {
  // A number of 18 digits fits in int64, whose largest value has 19, so neither the parsing nor
  // the later subtraction of the clock can overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end must be reached too: from_chars stops at the first other character and would read
  // "12x" as 12.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// A positive epoch written as the signer writes it (decimal digits, no sign, no leading zero),
// within int64.
std::optional<int64_t> parseEpoch(std::string_view text) {
  // Refuses "0" as well, so having no epoch can be expressed only by leaving the field empty, and
  // each number has one spelling.
  if (text.empty() || text.front() == '0') return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The digits are checked above, so what fails here is a number too large for int64.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `epoch` is empty for a delivery without one.
std::string signedText(std::string_view time, std::string_view delivery, std::string_view epoch,
                       std::string_view recipient, std::string_view body) {
  // The length fixes where the recipient ends even if its name holds a ".". For time 1700000000,
  // id "ab", epoch 3, recipient "slot-1" and body "{}" the text is "1700000000.ab.3.6:slot-1.{}";
  // the 5 added below is its number of separators.
  const std::string length = std::to_string(recipient.size());
  std::string text;
  text.reserve(time.size() + delivery.size() + epoch.size() + length.size() + recipient.size() +
               body.size() + 5);
  text.append(time).append(".").append(delivery).append(".");
  if (!epoch.empty()) text.append(epoch).append(".");
  text.append(length).append(":").append(recipient).append(".").append(body);
  return text;
}

bool usableDeliveryId(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeliveryIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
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
    // A failure must not yield an empty or short MAC, because refusal compares 32 bytes without
    // looking at the length.
    throw Error("computing HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(mac), size);
}

// 16 bytes give 32 hex digits, which usableDeliveryId accepts.
std::string newDeliveryId() { return toHex(sys::secureRandomBytes(16)); }

std::vector<HttpHeader> signatureHeaders(std::string_view secret, std::string_view recipient,
                                         std::string_view body,
                                         std::chrono::system_clock::time_point now,
                                         std::string deliveryId, int64_t epoch) {
  // Settled before signing, because the same id goes into the signed text and into its header.
  if (deliveryId.empty()) deliveryId = newDeliveryId();
  if (epoch < 0) throw Error("signing a delivery: negative epoch " + std::to_string(epoch));
  const std::string time = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  // For epoch 0 this stays empty: signedText then uses the form without an epoch and no epoch
  // header is sent, so the receiver rebuilds the same text.
  const std::string epochText = epoch > 0 ? std::to_string(epoch) : std::string();
  const std::string mac =
      hmacSha256(secret, signedText(time, deliveryId, epochText, recipient, body));
  std::vector<HttpHeader> headers = {
      {std::string(kSignatureTimeHeader), time},
      {std::string(kDeliveryHeader), deliveryId},
      {std::string(kRecipientHeader), std::string(recipient)},
      {std::string(kSignatureHeader), std::string(kSchemePrefix) + toHex(mac)}};
  if (epoch > 0) headers.push_back({std::string(kEpochHeader), epochText});
  return headers;
}

// These four members are const, so refusal may read them without holding the lock.
SignatureCheck::SignatureCheck(std::string secret, std::string recipient, std::size_t maxSeen,
                               EpochFence fence)
    : secret_(std::move(secret)),
      recipient_(std::move(recipient)),
      maxSeen_(maxSeen),
      fence_(fence) {}

int64_t SignatureCheck::highestEpoch() const {
  std::lock_guard lock(mu_);
  return highestEpoch_;
}

std::optional<std::string> SignatureCheck::refusal(std::string_view body,
                                                   const SignatureFields& fields,
                                                   std::chrono::system_clock::time_point now) {
  if (fields.signature.empty()) return "no signature";
  const std::optional<std::string> given = parseSignature(fields.signature);
  if (!given) return "malformed signature";
  if (fields.time.empty()) return "no time stamp";
  const std::optional<int64_t> seconds = parseUnixSeconds(fields.time);
  if (!seconds) return "malformed time stamp";
  if (fields.delivery.empty()) return "no delivery id";
  if (!usableDeliveryId(fields.delivery)) return "malformed delivery id";
  // Stays 0 when the field is absent, which is lower than any epoch parseEpoch can return.
  int64_t epoch = 0;
  if (!fields.epoch.empty()) {
    const std::optional<int64_t> given = parseEpoch(fields.epoch);
    if (!given) return "malformed epoch " + quote(fields.epoch);
    epoch = *given;
  }
  if (fields.recipient != recipient_) {
    return "signed for " + quote(fields.recipient) + ", not for " + quote(recipient_);
  }
  // Signs the time and epoch as received, not the parsed numbers, so the text matches the signer's
  // byte for byte.
  const std::string expected =
      hmacSha256(secret_, signedText(fields.time, fields.delivery, fields.epoch, recipient_, body));
  // The comparison takes the same time wherever the first difference lies, so its duration does
  // not tell how much of a guess was right.
  if (CRYPTO_memcmp(expected.data(), given->data(), kMacBytes) != 0) return "wrong signature";
  // In whole seconds: a far-off time stamp would overflow the clock's own unit.
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t skew = *seconds - nowSeconds;
  // Both limits are inclusive: 300 seconds either way is accepted, 301 is not.
  if (skew < -kSignatureMaxAge.count() || skew > kSignatureMaxAge.count()) {
    return "time stamp more than 5 minutes away";
  }
  // An id is remembered for as long as its time stamp is accepted, counted in the same whole
  // seconds as the check above.
  const auto inWindow = [&](int64_t stamped) {
    return nowSeconds - stamped <= kSignatureMaxAge.count();
  };
  // Held from the lookup to the insertion, so two threads that present the same id cannot both be
  // accepted.
  std::lock_guard lock(mu_);
  // An id whose stamp has left the window may still be in the table; it counts as unseen and is
  // overwritten below.
  if (auto it = seen_.find(fields.delivery); it != seen_.end() && inWindow(it->second)) {
    return "delivery " + std::string(fields.delivery) + " already taken";
  }
  // A dispatcher elected later has taken over: this one was deposed and must not act.
  if (fence_ == EpochFence::kOn && epoch < highestEpoch_) {
    return (epoch == 0 ? std::string("no epoch") : "epoch " + std::to_string(epoch)) +
           ", lower than epoch " + std::to_string(highestEpoch_) +
           " already taken (from a dispatcher since replaced)";
  }
  const auto tooOld = [&] {
    return "time stamp no later than the oldest delivery id kept (at most " +
           std::to_string(maxSeen_) + " are kept)";
  };
  // The initial -1 lies below every parsed stamp, so this refuses nothing until ids have been
  // forgotten.
  if (*seconds <= forgottenUpTo_) return tooOld();
  // Expired ids are removed only when the table is full, which spares most deliveries the walk
  // through it.
  if (seen_.size() >= maxSeen_) {
    std::erase_if(seen_, [&](const auto& entry) { return !inWindow(entry.second); });
  }
  // The second condition matters when maxSeen_ is 0: an empty table has no first entry to read.
  if (seen_.size() >= maxSeen_ && !seen_.empty()) {
    // Full of ids within the window (a flood of deliveries): room is made by forgetting the
    // oldest, and whatever is stamped no later than they were is refused from then on.
    int64_t oldest = seen_.begin()->second;
    for (const auto& entry : seen_) oldest = std::min(oldest, entry.second);
    // With room for three ids stamped 100, 100 and 105, a delivery stamped 100 is refused here.
    // One stamped 103 removes both ids of 100, sets the limit to 100 and joins 105.
    if (*seconds <= oldest) return tooOld();
    forgottenUpTo_ = oldest;
    std::erase_if(seen_, [&](const auto& entry) { return entry.second <= forgottenUpTo_; });
  }
  // Reached only after every check has passed, so a refused delivery neither uses up its id nor
  // raises the epoch.
  seen_.insert_or_assign(std::string(fields.delivery), *seconds);
  // Without the fence a lower epoch can get this far, and it must not pull the highest one down.
  highestEpoch_ = std::max(highestEpoch_, epoch);
  return std::nullopt;
}

}  // namespace vorna::net
