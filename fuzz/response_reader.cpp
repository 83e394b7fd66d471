// The client's response reader over bytes that arrive in pieces of the sizes the input picks.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "net/http_response_reader.h"

using namespace vorna::net;

namespace {

class MemorySource : public ByteSource {
 public:
  MemorySource(std::string bytes, size_t step) : bytes_(std::move(bytes)), step_(step) {}
  size_t receive(char* buffer, size_t size, const Deadline&) override {
    // With 10 bytes, a step of 4 and a large buffer, successive calls return 4, 4, 2 and then 0,
    // which stands for the end of the data.
    size_t n = std::min({size, step_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }
  size_t receivedBytes() const override { return pos_; }

 private:
  std::string bytes_;
  size_t step_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "CONNECT"};
  const char* method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  // The largest step is above the 65536-byte body limit below, so a single piece can carry more
  // than a body may hold.
  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 70000);
  // Takes all remaining bytes, so the method and the step have to be consumed first.
  MemorySource source(in.ConsumeRemainingBytesAsString(), step);
  try {
    ReadResponse got = readResponse(source, method, Deadline(std::nullopt), 1 << 16);
    if (got.response.body.size() > (1 << 16)) std::abort();
    if (got.response.status < 100 || got.response.status > 999) std::abort();
  } catch (const vorna::Error&) {
  }
  return 0;
}
