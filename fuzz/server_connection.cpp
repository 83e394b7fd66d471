// One connection of the HTTP server fed an arbitrary byte stream, split at points the input
// picks, with a client that takes the replies in pieces of the sizes it picks (or none).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/http_server_state.h"

using namespace vorna::net;
using namespace vorna::net::detail;

namespace {

class ScriptedTransport : public Transport {
 public:
  explicit ScriptedTransport(FuzzedDataProvider& in) : Transport(-1), in_(in) {}

  ssize_t read(char* buf, size_t size, bool& drained, const WaitPolicy&) override {
    if (in_.remaining_bytes() == 0) return 0;
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) return kWouldBlock;
    const size_t want = in_.ConsumeIntegralInRange<size_t>(1, size);
    std::string piece = in_.ConsumeBytesAsString(want);
    std::copy(piece.begin(), piece.end(), buf);
    drained = in_.ConsumeBool();
    return static_cast<ssize_t>(piece.size());
  }

  ssize_t send(std::span<const std::string_view> parts) override {
    size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    // Once the input is used up the client reads everything.
    size_t taken =
        in_.remaining_bytes() == 0 ? total : in_.ConsumeIntegralInRange<size_t>(0, total);
    sent += taken;
    return static_cast<ssize_t>(taken);
  }

  size_t sent = 0;

 private:
  FuzzedDataProvider& in_;
};

Router router() {
  Router r;
  r.handle("/big", [](const ServerRequest&) {
    return ServerResponse::text(200, std::string(100000, 'b'));
  });
  r.handle("/throw", [](const ServerRequest&) -> ServerResponse { throw std::runtime_error("x"); });
  r.handle("/close", [](const ServerRequest& request) {
    ServerResponse reply = ServerResponse::text(200, request.body);
    reply.headers.push_back({"Connection", "close"});
    return reply;
  });
  r.fallback([](const ServerRequest& request) {
    ServerResponse reply = ServerResponse::text(
        200, request.method + " " + request.path + " " + request.rawQuery + " " + request.body);
    reply.afterSent = [] {};
    return reply;
  });
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  auto state = std::make_shared<ServerState>();
  state->router = router();
  state->options.maxBodyBytes = 4096;
  state->options.idleTimeout = std::nullopt;
  auto transport = std::make_unique<ScriptedTransport>(in);
  ScriptedTransport& t = *transport;
  Connection c("127.0.0.1:1", std::move(transport));
  for (int round = 0; round < 100000; ++round) {
    const Next next = state->onReady(c);
    if (next != Next::kRearm) break;
    // A connection never holds more than one request and one reply's rest.
    if (c.in.size() > wire::kMaxHeadBytes + 16 * 1024 + 4096 || c.body.size() > 4096) std::abort();
    if (in.remaining_bytes() == 0 && c.pending.empty()) break;
  }
  (void)t.sent;
  return 0;
}
