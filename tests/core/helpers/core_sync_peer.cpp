// The other process of the shared-memory tests of the core: opens a named mapping and two named
// sync points that the test created, reports "ready" on standard output, then answers COUNT
// messages. Exit code 0 when every message arrived complete and in order; otherwise a message on
// standard error and exit code 1.
//
//   core_sync_peer MAPPING TO_PEER TO_PARENT COUNT
//
// Each message is a slot (tests/core/sharedmem.cpp): the test writes sequence i and the text of
// message i, signals TO_PEER and waits for TO_PARENT; the peer checks the slot and writes the
// reply to i in place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/sharedmem.h"
#include "core/syncpoint.h"

using namespace kestrix;

namespace {

struct TSlot {
  uint32_t sequence;
  uint32_t length;
  char text[248];
};
static_assert(sizeof(TSlot) == 256, "the slot is shared between processes");

// The text of message i: its number and a run of letters whose length changes with i.
std::string Request(uint32_t i) {
  return "message " + std::to_string(i) + " " +
         std::string(i % 200, static_cast<char>('a' + i % 26));
}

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
  if (!memory.IsOpen() || memory.Size() < sizeof(TSlot))
    return Fail("cannot open the mapping");
  if (!toPeer.IsValid() || !toParent.IsValid())
    return Fail("cannot open the sync points");
  std::printf("ready\n");
  std::fflush(stdout);

  auto* slot = static_cast<TSlot*>(memory.Data());
  for (uint32_t i = 0; i < count; ++i) {
    if (toPeer.WaitFor(10000) != KSyncPointSignaled)
      return Fail("no message " + std::to_string(i));
    const std::string expected = Request(i);
    const uint32_t length = slot->length;
    if (slot->sequence != i)
      return Fail("message " + std::to_string(slot->sequence) + " came in place of " +
                  std::to_string(i));
    if (length != expected.size() || std::memcmp(slot->text, expected.data(), length) != 0)
      return Fail("message " + std::to_string(i) + " is incomplete");
    const std::string reply = "reply " + std::to_string(i);
    std::memcpy(slot->text, reply.data(), reply.size());
    slot->length = static_cast<uint32_t>(reply.size());
    toParent.Signal();
  }
  return 0;
}
