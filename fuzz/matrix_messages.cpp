// The homeserver's answers to the chat commands (messages, joined rooms, room names, a sent
// message's event id), each through the client, and the lines matrix-read prints.
#include <cstdint>

#include "answer_support.h"
#include "base/error.h"
#include "matrix/matrix_client.h"
#include "matrix/messaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  fuzz::ScriptedAnswer homeserver(fuzz::bytes(data, size));
  const MatrixSyncClient client(homeserver, "http://127.0.0.1:1", "token");
  using fuzz::attempt;
  attempt([&] {
    for (const TimelineEvent& event : client.messages("!r:hs", 50))
      (void)matrix::messageLine(event);
  });
  attempt([&] { (void)client.joinedRooms(); });
  attempt([&] { (void)client.roomName("!r:hs"); });
  attempt([&] { (void)client.sendMessage("!r:hs", "hi", "1"); });
  attempt([&] { (void)client.whoami(); });
  return 0;
}
