// The receivers' check of a signed delivery: headers and body as anyone on the network sends
// them. Nothing but the right secret over the right body, time stamp, delivery id and
// recipient passes, and only once.
#include "net/dispatch_signature.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace vorna::net;

namespace {

std::string_view header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (h.name == name) return h.value;
  }
  std::abort();
}

SignatureFields fieldsOf(const std::vector<HttpHeader>& headers) {
  return {header(headers, kSignatureTimeHeader), header(headers, kSignatureHeader),
          header(headers, kDeliveryHeader), header(headers, kRecipientHeader)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string time = in.ConsumeRandomLengthString(64);
  const std::string signature = in.ConsumeRandomLengthString(128);
  const std::string delivery = in.ConsumeRandomLengthString(80);
  const std::string recipient = in.ConsumeRandomLengthString(32);
  const int64_t nowSeconds = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 32);
  const std::string body = in.ConsumeRemainingBytesAsString();
  const std::chrono::system_clock::time_point now{std::chrono::seconds(nowSeconds)};
  const std::string secret = "fuzz-secret";
  SignatureCheck check(secret, "slot-1");
  // Forged headers pass only by guessing the MAC.
  if (!check.refusal(body, {time, signature, delivery, recipient}, now).has_value()) std::abort();
  // What a holder of the secret signs for this recipient passes, once.
  const auto headers = signatureHeaders(secret, "slot-1", body, now);
  if (check.refusal(body, fieldsOf(headers), now).has_value()) std::abort();
  if (!check.refusal(body, fieldsOf(headers), now).has_value()) std::abort();
  // Not for another recipient, and not under another secret.
  const auto elsewhere = signatureHeaders(secret, "slot-2", body, now);
  if (!check.refusal(body, fieldsOf(elsewhere), now).has_value()) std::abort();
  SignatureCheck other("other", "slot-1");
  if (!other.refusal(body, fieldsOf(signatureHeaders(secret, "slot-1", body, now)), now)
           .has_value()) {
    std::abort();
  }
  return 0;
}
