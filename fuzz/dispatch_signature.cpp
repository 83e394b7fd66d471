// The listener's check of a dispatch signature: headers and body as anyone on the network
// sends them. Nothing but the right secret over the right body and time stamp passes.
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
  const int64_t nowSeconds = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 32);
  const std::string body = in.ConsumeRemainingBytesAsString();
  const std::chrono::system_clock::time_point now{std::chrono::seconds(nowSeconds)};
  const std::string secret = "fuzz-secret";
  // Forged headers pass only by guessing the MAC.
  if (!signatureRefusal(secret, body, time, signature, now).has_value()) std::abort();
  // What the dispatcher signs passes, and not under another secret.
  const auto headers = signatureHeaders(secret, body, now);
  if (signatureRefusal(secret, body, headers[0].value, headers[1].value, now).has_value()) {
    std::abort();
  }
  if (!signatureRefusal("other", body, headers[0].value, headers[1].value, now).has_value()) {
    std::abort();
  }
  return 0;
}
