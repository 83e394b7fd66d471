// The check of a dispatch signature: headers and body as anyone on the network sends them.
// Nothing but the right secret over the right body, recipient, time stamp and epoch passes, a
// delivery id passes once, and a listener takes no epoch lower than one it took.
#include "net/dispatch_signature.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vorna::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string time = in.ConsumeRandomLengthString(64);
  const std::string signature = in.ConsumeRandomLengthString(128);
  const std::string delivery = in.ConsumeRandomLengthString(80);
  const std::string recipient = in.ConsumeRandomLengthString(32);
  const std::string epochText = in.ConsumeRandomLengthString(24);
  const int64_t epoch = in.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
  const int64_t nowSeconds = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 32);
  const std::string body = in.ConsumeRemainingBytesAsString();
  const std::chrono::system_clock::time_point now{std::chrono::seconds(nowSeconds)};
  SignatureCheck check("fuzz-secret", "slot-1");
  // Forged headers pass only by guessing the MAC.
  if (!check.refusal(body, {time, signature, delivery, recipient}, now).has_value()) std::abort();
  if (!check.refusal(body, {time, signature, delivery, recipient, epochText}, now).has_value()) {
    std::abort();
  }
  // What the dispatcher signs passes once, and not for another recipient or secret.
  const auto headers = signatureHeaders("fuzz-secret", "slot-1", body, now);
  const std::string signedTime = headerValue(headers, kSignatureTimeHeader);
  const std::string mac = headerValue(headers, kSignatureHeader);
  const std::string id = headerValue(headers, kDeliveryHeader);
  const std::string to = headerValue(headers, kRecipientHeader);
  SignatureCheck other("other", "slot-1");
  if (other.refusal(body, {signedTime, mac, id, to}, now) == std::nullopt) std::abort();
  SignatureCheck elsewhere("fuzz-secret", "slot-2");
  if (elsewhere.refusal(body, {signedTime, mac, id, to}, now) == std::nullopt) std::abort();
  if (check.refusal(body, {signedTime, mac, id, to}, now).has_value()) std::abort();
  if (!check.refusal(body, {signedTime, mac, id, to}, now).has_value()) std::abort();
  // With an epoch: signed, so another epoch fails; and a fenced listener that took it takes
  // no lower one (no epoch is 0).
  const auto withEpoch = signatureHeaders("fuzz-secret", "slot-1", body, now, {}, epoch);
  const std::string given = headerValue(withEpoch, kEpochHeader);
  const std::string epochTime = headerValue(withEpoch, kSignatureTimeHeader);
  const std::string epochMac = headerValue(withEpoch, kSignatureHeader);
  const std::string epochId = headerValue(withEpoch, kDeliveryHeader);
  const SignatureFields fields{epochTime, epochMac, epochId, to, given};
  if (epochText != given) {
    SignatureCheck reread("fuzz-secret", "slot-1");
    SignatureFields changed = fields;
    changed.epoch = epochText;
    if (reread.refusal(body, changed, now) == std::nullopt) std::abort();
  }
  SignatureCheck fenced("fuzz-secret", "slot-1", kMaxSeenDeliveries, EpochFence::kOn);
  if (fenced.refusal(body, fields, now).has_value()) std::abort();
  if (fenced.highestEpoch() != epoch) std::abort();
  if (epoch > 0) {
    const auto lower = signatureHeaders("fuzz-secret", "slot-1", body, now, {}, epoch - 1);
    const std::string lowerEpoch = headerValue(lower, kEpochHeader);
    if (fenced.refusal(
            body,
            {headerValue(lower, kSignatureTimeHeader), headerValue(lower, kSignatureHeader),
             headerValue(lower, kDeliveryHeader), to, lowerEpoch},
            now) == std::nullopt) {
      std::abort();
    }
  }
  return 0;
}
