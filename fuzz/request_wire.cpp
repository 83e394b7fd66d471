// The server's request parsing: where a head ends, the head itself, and a chunked body fed in
// pieces of the sizes the input picks, as it would arrive from the network.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_wire.h"

using namespace vorna::net::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 4096);
  const std::string text = in.ConsumeRemainingBytesAsString();

  // The head end is found the same way whether the bytes come at once or in pieces.
  const size_t whole = findHeadEnd(text);
  size_t searched = 0, pieces = std::string::npos;
  for (size_t have = std::min(step, text.size()); have <= text.size();) {
    pieces = findHeadEnd(std::string_view(text).substr(0, have), searched);
    if (pieces != std::string::npos || have == text.size()) break;
    searched = have;
    have = std::min(have + step, text.size());
  }
  if (pieces != whole) std::abort();

  std::string_view rest = text;
  if (whole != std::string::npos) {
    RequestHead head;
    const int status = parseRequestHead(rest.substr(0, whole), head);
    if (status != 0 && status != 400 && status != 417 && status != 501 && status != 505) {
      std::abort();
    }
    if (status == 0 && (head.target.empty() || head.method.empty())) std::abort();
    rest.remove_prefix(whole);
  }

  // Whatever follows, as a chunked body, with the used bytes dropped after every piece.
  ChunkedReader reader;
  std::string buffer, body;
  for (size_t from = 0; from < rest.size(); from += step) {
    buffer.append(rest.substr(from, step));
    size_t used = 0;
    const ChunkedReader::Status status = reader.feed(buffer, used, body, size_t{1} << 16);
    if (used > buffer.size() || body.size() > (size_t{1} << 16)) std::abort();
    buffer.erase(0, used);
    if (status != ChunkedReader::Status::kNeedMore) break;
    // Only a partial line waits: at most a chunk line or a trailer line.
    if (buffer.size() > kMaxHeadBytes + 2) std::abort();
  }
  return 0;
}
