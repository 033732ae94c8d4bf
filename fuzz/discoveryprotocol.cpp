// Random datagrams into the strict reader of tempo-sync announcements. Besides the sanitizers'
// checks, it stops on a broken invariant: an accepted datagram written again from what was read
// reads back the same, and an accepted 82-byte datagram of group 0 is exactly what the writer
// makes of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/sync/discoveryprotocol.h"

namespace {

using namespace kestrix::discovery;

void Check(bool condition) {
  if (!condition)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TReadResult read = ReadStateMessage({data, size});
  Check(read.state.has_value() == read.reason.empty());
  if (!read.state)
    return 0;
  const TReceivedState& state = *read.state;
  Check(state.payload.microsPerBeat > 0);
  uint8_t again[KMaxMessageSize];
  const uint8_t* end =
      WriteStateMessage(state.nodeId, state.ttl, KStateAnnouncement, state.payload, again);
  const size_t written = static_cast<size_t>(end - again);
  Check(written == KStateMessageSize);
  const TReadResult reread = ReadStateMessage({again, written});
  Check(reread.state && reread.state->nodeId == state.nodeId &&
        reread.state->Timeline() == state.Timeline() &&
        reread.state->payload.sessionId == state.payload.sessionId &&
        reread.state->payload.address == state.payload.address &&
        reread.state->payload.port == state.payload.port);
  if (size == KStateMessageSize && state.groupId == 0)
    Check(std::memcmp(again, data, size) == 0);
  return 0;
}
