// The other process of the shared-memory tests of the core: opens a named mapping and two named
// sync points that the test created, reports "ready" on standard output, then answers COUNT
// messages. Exit code 0 when every message arrived complete and in order; otherwise a message on
// standard error and exit code 1.
//
//   core_sync_peer MAPPING TO_PEER TO_PARENT COUNT
//
// The messages go through one slot of tests/support/messageexchange.h: the test writes message i,
// signals TO_PEER and waits for TO_PARENT; the peer checks the slot and writes the reply in place.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/sharedmem.h"
#include "core/syncpoint.h"
#include "tests/support/messageexchange.h"

using namespace kestrix;
using kestrix::test::AnswerMessages;
using kestrix::test::MessageSlot;

namespace {

int Fail(const std::string& message) {
  std::fprintf(stderr, "core_sync_peer: %s\n", message.c_str());
  return 1;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 5)
    return Fail("usage: core_sync_peer MAPPING TO_PEER TO_PARENT COUNT");
  TSharedMem memory(argv[1]);
  TSingleSyncPoint toPeer(KSyncPointOpenNamed, argv[2]);
  TSingleSyncPoint toParent(KSyncPointOpenNamed, argv[3]);
  const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  if (!memory.IsOpen() || memory.Size() < sizeof(MessageSlot))
    return Fail("cannot open the mapping");
  if (!toPeer.IsValid() || !toParent.IsValid())
    return Fail("cannot open the sync points");
  std::printf("ready\n");
  std::fflush(stdout);

  auto* slot = static_cast<MessageSlot*>(memory.Data());
  const std::string failure = AnswerMessages(
      *slot, count, [&] { return toPeer.WaitFor(10000) == KSyncPointSignaled; },
      [&] { toParent.Signal(); });
  return failure.empty() ? 0 : Fail(failure);
}
