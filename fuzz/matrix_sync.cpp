// The homeserver's sync answer, as the chat loops of both services read it, and the text of
// each message in it.
#include <cstdint>

#include "answer_support.h"
#include "base/error.h"
#include "matrix/matrix_client.h"
#include "matrix/messaging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorna;
  try {
    const MatrixSyncResponse answer = decodeSyncResponse(fuzz::bytes(data, size));
    for (const MatrixJoinedRoom& room : answer.join) {
      for (const MatrixRoomEvent& event : room.timeline) {
        (void)matrix::messageLine({event.sender, event.type, 0, event.content});
      }
    }
  } catch (const UndecodableSyncBatch&) {
  }
  return 0;
}
