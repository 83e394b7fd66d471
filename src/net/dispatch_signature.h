#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_header.h"

// The signature with which the holders of a shared secret (the dispatcher and the slots'
// listeners and agent commands) prove to each other that a delivery comes from one of them:
// HMAC-SHA256, under the secret, of
//
//   "<unix seconds>.<delivery id>.<length of recipient>:<recipient>.<exact body bytes>"
//
// or, from a dispatcher that leads by an epoch (a shared store elects one dispatcher at a time
// and numbers each election), with the epoch after the delivery id:
//
//   "<unix seconds>.<delivery id>.<epoch>.<length of recipient>:<recipient>.<exact body bytes>"
//
// The two forms never sign the same text (the delivery id holds no "."; what follows it is
// digits then ":" in the first, digits then "." in the second), so an epoch cannot be removed
// or changed without breaking the signature. The epoch lets a slot refuse a deposed leader: a
// listener takes no delivery of an epoch lower than the highest it has taken (no epoch counts
// as 0).
//
// The time stamp, the delivery id, the recipient and the epoch travel in their own headers. The
// recipient is the name of the slot the delivery is for ("vorna-dispatcher" for the
// dispatcher), so a delivery captured at one slot is refused by any other; the delivery id is
// random and used once, so a captured delivery is refused by its own recipient too; and the
// time stamp bounds how long a receiver must remember the ids it has seen (kSignatureMaxAge).
namespace vorna::net {

inline constexpr std::string_view kSignatureHeader = "X-Vorna-Signature";  // "sha256=<hex>"
inline constexpr std::string_view kSignatureTimeHeader = "X-Vorna-Timestamp";
inline constexpr std::string_view kDeliveryHeader = "X-Vorna-Delivery";
inline constexpr std::string_view kRecipientHeader = "X-Vorna-Recipient";
// Only on deliveries signed with an epoch (a positive decimal number).
inline constexpr std::string_view kEpochHeader = "X-Vorna-Epoch";
// The recipient name of the dispatcher's own endpoints.
inline constexpr std::string_view kDispatcherRecipient = "vorna-dispatcher";
// How far a signed time stamp may lie from the receiver's clock, either way.
inline constexpr std::chrono::seconds kSignatureMaxAge = std::chrono::minutes(5);
// How many delivery ids a receiver keeps at most; beyond that, signed deliveries are refused
// until older ids fall out of the window.
inline constexpr std::size_t kMaxSeenDeliveries = 20000;
// A delivery id: 1 to this many letters, digits, "-" or "_".
inline constexpr std::size_t kMaxDeliveryIdLength = 64;

// HMAC-SHA256 of `data` under `key`, as 32 raw bytes.
std::string hmacSha256(std::string_view key, std::string_view data);

// A fresh random delivery id (32 hex digits).
std::string newDeliveryId();

// The four headers that sign `body` for `recipient` at `now`, under `deliveryId` (a fresh one
// when empty); with an `epoch` above 0, a fifth, the epoch, which is signed too.
std::vector<HttpHeader> signatureHeaders(std::string_view secret, std::string_view recipient,
                                         std::string_view body,
                                         std::chrono::system_clock::time_point now,
                                         std::string deliveryId = {}, int64_t epoch = 0);

// The signature headers of one request, as received ("" when absent).
struct SignatureFields {
  std::string_view time;
  std::string_view signature;
  std::string_view delivery;
  std::string_view recipient;
  std::string_view epoch = {};  // absent: no epoch

  // Whether the request carries any of them.
  bool present() const {
    return !time.empty() || !signature.empty() || !delivery.empty() || !recipient.empty() ||
           !epoch.empty();
  }
};

// Whether a check refuses deliveries of an epoch lower than the highest it has taken (a
// slot's listener), or takes any epoch whose signature holds (the dispatcher's own doors,
// which the slots' agent commands sign without one).
enum class EpochFence { kOff, kOn };

// Checks signed deliveries for one recipient under one secret, and remembers the ids of those
// it took for as long as their time stamps stay acceptable, and the highest epoch it took.
// Thread-safe.
class SignatureCheck {
 public:
  SignatureCheck(std::string secret, std::string recipient,
                 std::size_t maxSeen = kMaxSeenDeliveries, EpochFence fence = EpochFence::kOff);

  // Why `fields` do not prove `body` for this recipient at `now`, in words for a log line
  // (never containing the secret or the expected signature, and with any received text
  // quoted); nullopt when they do, in which case the delivery id is now used up.
  std::optional<std::string> refusal(std::string_view body, const SignatureFields& fields,
                                     std::chrono::system_clock::time_point now);

  const std::string& recipient() const { return recipient_; }
  // The highest epoch of a delivery taken so far (0: none with an epoch).
  int64_t highestEpoch() const;

 private:
  const std::string secret_;
  const std::string recipient_;
  const std::size_t maxSeen_;
  const EpochFence fence_;
  mutable std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> seen_;  // id -> its time stamp (unix seconds)
  // When the table is full, the ids of the oldest time stamps are forgotten, and every
  // delivery stamped at or before them is refused from then on: a forgotten id can never be
  // replayed, and a fresh delivery is still taken.
  int64_t forgottenUpTo_ = -1;
  int64_t highestEpoch_ = 0;
};

}  // namespace vorna::net
