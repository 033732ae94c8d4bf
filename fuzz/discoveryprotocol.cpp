// Random datagrams into the strict readers of tempo-sync announcements and time messages. Besides
// the sanitizers' checks, it stops on a broken invariant: an accepted datagram written again from
// what was read reads back with the same fields. The reader takes entries in any order and skips
// unknown ones, so the bytes of an accepted datagram need not be the writer's: fields are
// compared, never bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/sync/discoveryprotocol.h"

namespace {

using namespace kestrix::discovery;

void Check(bool condition) {
  if (!condition)
    std::abort();
}

void CheckStateMessage(const uint8_t* data, size_t size) {
  const TReadResult read = ReadStateMessage({data, size});
  Check(read.state.has_value() == read.reason.empty());
  if (!read.state)
    return;
  const TReceivedState& state = *read.state;
  Check(state.payload.microsPerBeat > 0);
  uint8_t again[KMaxMessageSize];
  const uint8_t* end =
      WriteStateMessage(state.nodeId, state.ttl, KStateAnnouncement, state.payload, again);
  const size_t written = static_cast<size_t>(end - again);
  Check(written == KStateMessageSize);
  const TReadResult reread = ReadStateMessage({again, written});
  Check(reread.state && reread.state->nodeId == state.nodeId && reread.state->ttl == state.ttl &&
        reread.state->groupId == 0 &&
        reread.state->payload.microsPerBeat == state.payload.microsPerBeat &&
        reread.state->payload.beatOrigin == state.payload.beatOrigin &&
        reread.state->payload.timeOrigin == state.payload.timeOrigin &&
        reread.state->payload.sessionId == state.payload.sessionId &&
        reread.state->payload.address == state.payload.address &&
        reread.state->payload.port == state.payload.port);
}

void CheckTimeMessage(const uint8_t* data, size_t size) {
  const std::optional<TTimeMessage> read = ReadTimeMessage({data, size});
  if (!read)
    return;
  Check(read->type == KTimeRequest || read->type == KTimeReply);
  uint8_t again[KMaxMessageSize];
  const uint8_t* end = WriteTimeMessage(*read, again);
  const size_t written = static_cast<size_t>(end - again);
  Check(written == (read->type == KTimeRequest ? KTimeRequestSize : KTimeReplySize));
  const std::optional<TTimeMessage> reread = ReadTimeMessage({again, written});
  Check(reread && reread->nodeId == read->nodeId && reread->type == read->type &&
        reread->hostTime == read->hostTime);
  if (read->type == KTimeReply)
    Check(reread->networkTime == read->networkTime && reread->sessionId == read->sessionId);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckStateMessage(data, size);
  CheckTimeMessage(data, size);
  return 0;
}
