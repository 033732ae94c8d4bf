// The message queues' checks of what the other process writes: a ring whose bytes and positions
// come from the input is run (its messages' handlers read every field of their bodies), then a
// reservation is tried; and a body of input bytes, of a type from the input, is read as each
// declared message. The engine exception is the only failure allowed: no crash, no access outside
// the ring.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <unistd.h>

#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/queues/declaredmessage.h"
#include "engine/messages/queues/queue.h"

using namespace kestrix;

namespace {

constexpr int32_t KRingBytes = 256;

using TFuzzCall = void (*)(int32_t value);

// A message of one field of each kind the checks tell apart, and one of a single Double.
struct OFuzzFields {
  static constexpr const char* KName = "Fuzz.Fields";
  bool flag = false;
  int32_t count = 0;
  OText<3> name;
  TFuzzCall call = nullptr;
  const void* target = nullptr;
  static constexpr auto SFields() {
    using M = OFuzzFields;
    return std::tuple(OMessageMember("Flag", &M::flag), OMessageMember("Count", &M::count),
                      OMessageMember("Name", &M::name), OMessageMember("Call", &M::call),
                      OMessageMember("Target", &M::target));
  }
};
struct OFuzzNoHandler {
  static constexpr const char* KName = "Fuzz.NoHandler";
  double value = 0;
  static constexpr auto SFields() {
    return std::tuple(OMessageMember("Value", &OFuzzNoHandler::value));
  }
};

// Every field was read, and checked, before the handler is called.
void HandleFields(const OFuzzFields&) {}

// Reads the body from its start as the declaration M, whatever its type word says.
template <class M> void ReadAs(OMessageBody* body) {
  M message;
  try {
    (void)OReadMessage(body->ResetCursor(), message);
  } catch (const OException&) {
  }
}

ORingQueue* Setup() {
  OEngineArea::SSetName(("kestrix-fuzz.area." + std::to_string(getpid())).c_str());
  if (!OEngineMemory::SStart(false, false))
    std::abort();
  ODeclareMessage<OFuzzFields, &HandleFields>();
  ODeclareMessage<OFuzzNoHandler>();
  auto* const ring = new ORingQueue;
  if (!ring->Create(KRingBytes))
    std::abort();
  return ring;
}

uint32_t Take(const uint8_t*& data, size_t& size) {
  uint32_t word = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&word, data, n);
  data += n;
  size -= n;
  return word;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ORingQueue* const ring = Setup();
  const uint32_t write = Take(data, size);
  const uint32_t release = Take(data, size);
  const uint32_t read = Take(data, size);
  // Small positions most of the time, any value sometimes.
  const auto position = [](uint32_t word) {
    return static_cast<int32_t>(word & 0x80000000u ? word : (word % KRingBytes) & ~3u);
  };
  ring->writeWord = static_cast<uint32_t>(position(write));
  ring->releaseWord = static_cast<uint32_t>(position(release));
  ring->readCursor.position = position(read);
  std::memset(ring->Buffer(), 0, KRingBytes);
  std::memcpy(ring->Buffer(), data, size < KRingBytes ? size : KRingBytes);
  try {
    ring->RunAll();
  } catch (const OException&) {
  }
  try {
    if (void* const payload = ring->Reserve(8))
      ring->Commit(payload);
  } catch (const OException&) {
  }

  // A body of input bytes, of the type its first word names, read as each declaration.
  alignas(16) static char body[0x10004];
  std::memset(body, 0, sizeof body);
  std::memcpy(body, data, size < sizeof body ? size : sizeof body);
  ReadAs<OFuzzFields>(reinterpret_cast<OMessageBody*>(body));
  ReadAs<OFuzzNoHandler>(reinterpret_cast<OMessageBody*>(body));

  ring->writeWord = 0;
  ring->releaseWord = 0;
  ring->readCursor.position = 0;
  while (ring->pending.Load() > 0)
    ring->pending.Decrement();
  while (ring->pending.Load() < 0)
    ring->pending.Increment();
  return 0;
}
