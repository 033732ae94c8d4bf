// The reader side of the shared-memory channel on bytes a peer could write: ring indexes and ring
// data of a real mapping, the reassembly and decoding of what the ring step read, the input
// parsed as one message, and the input repeated into a long text that one text decoder, which
// keeps state from text to text, takes in two pieces split where the input says: it must give
// what decoding all the bytes at once gives.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ipc/shm/channelthread.h"
#include "ipc/shm/framecodec.h"
#include "ipc/shm/ring.h"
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

// The bytes of a long text: one that the reader decodes in many pieces.
constexpr size_t KLongText = 64 * 1024;

// The input repeated into a text of at least KLongText bytes, decoded in two pieces by a decoder
// that lives from input to input (so that a long text follows a long one of another kind), and
// compared with decoding the bytes up to the first 0 at once.
void DecodeLongText(const uint8_t* data, size_t size) {
  static TShmTextDecoder decoder;
  std::string text;
  while (text.size() < KLongText) {
    text.append(reinterpret_cast<const char*>(data), size);
  }
  decoder.Start(static_cast<uint32_t>(text.size()));
  const auto* const bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t split = std::min<size_t>(data[0] * 300u, text.size());
  size_t done = decoder.Take(bytes, split);
  while (decoder.Missing() > 0) {
    const size_t taken = decoder.Take(bytes + done, text.size() - done);
    if (taken == 0) {
      __builtin_trap();
    }
    done += taken;
  }
  const std::string whole = text.substr(0, text.find('\0'));
  if (decoder.Finish() != TString::FromUtf8N(whole.data(), static_cast<int32_t>(whole.size()))) {
    __builtin_trap();
  }
}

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
  DecodeLongText(data, size);
  return 0;
}
