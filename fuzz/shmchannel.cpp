// The reader side of the shared-memory channel on bytes a peer could write: ring indexes and ring
// data of a real mapping, the reassembly and decoding of what the ring step read, and the input
// parsed as one message.

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "ipc/shmipcchannel.h"

using namespace kestrix;

namespace {

struct TFixture {
  TFixture()
      : empty(KSyncPointUnnamed, ""), store(KSyncPointUnnamed, ""),
        name("com.kestrix.fuzz-" + std::to_string(getpid()) + ".1") {
    peer.Create(name, KShmMappingSize);
  }
  TSingleSyncPoint empty;
  TSingleSyncPoint store;
  std::string name;
  TSharedMem peer;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TFixture fixture;
  if (size < 8 || !fixture.peer.IsOpen()) {
    return 0;
  }
  // The peer's indexes and ring data, as it might have left them.
  uint8_t* const mapping = static_cast<uint8_t*>(fixture.peer.Data());
  std::memset(mapping, 0, KShmMappingSize);
  std::memcpy(mapping, data, std::min<size_t>(size, KShmMappingSize));
  TPtr<TShmChannel> direction(
      new TShmChannel(TShmChannel::KIncoming, &fixture.empty, &fixture.store, fixture.name, false));
  if (!direction->OpenMapping()) {
    return 0;
  }
  TShmMessageQueue queue;
  TPtr<TIPCThread> reader(new TIPCThread(direction.Get(), &queue));
  uint8_t buffer[KShmRingCapacity];
  // Two ring steps, each followed by reassembly, then the rest of the input straight in.
  for (int step = 0; step < 2; ++step) {
    const int32_t got = direction->ReadRing(buffer, static_cast<int32_t>(sizeof buffer));
    reader->Receive(buffer, got);
    reader->ProcessReceivedBytes();
  }
  if (size > KShmMappingSize) {
    reader->Receive(data + KShmMappingSize, static_cast<int32_t>(std::min<size_t>(
                                                size - KShmMappingSize, KShmRingCapacity)));
    reader->ProcessReceivedBytes();
  }
  // The input parsed as one message's bytes.
  int32_t sequence = 0;
  TString type;
  TString payload;
  (void)TShmIPCChannelImpl::ParseMessage(TShmMessage(data, data + size), -1, sequence, type,
                                         payload);
  return 0;
}
