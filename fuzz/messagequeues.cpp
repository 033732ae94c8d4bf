// The message queues' checks of what the other process writes: a ring whose bytes and positions
// come from the input is run (its messages' handlers read every field of their bodies), then a
// reservation is tried; and the fields of a body of input bytes are read by a type from the
// input. The engine exception is the only failure allowed: no crash, no access outside the ring.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "engine/memory/area.h"
#include "engine/memory/exception.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/enginememory.h"
#include "engine/messages/heap/enginestring.h"
#include "engine/messages/queues/queue.h"

using namespace kestrix;

namespace {

constexpr int32_t KRingBytes = 256;

// Reads every field of the body by its declared type.
void ReadFields(OMessageBody* body) {
  const int32_t type = body->type;
  const int32_t size = OMessageRegistry::SBodySize(type);
  body->ResetCursor();
  while (body->cursor < size) {
    switch (OMessageRegistry::SFieldTypeByOffset(type, body->cursor)) {
    case OMessageRegistry::KBool:
      (void)body->ReadBool();
      break;
    case OMessageRegistry::KInt32:
    case OMessageRegistry::KFloat:
      (void)body->ReadInt32();
      break;
    case OMessageRegistry::KUnit16: {
      OString16 text;
      body->ReadText(text);
      break;
    }
    case OMessageRegistry::KValue128:
    case OMessageRegistry::KFunction: {
      uint64_t low = 0, high = 0;
      body->ReadValue128(low, high);
      break;
    }
    default:
      (void)body->ReadValue64();
      break;
    }
  }
  (void)body->ReadInt8();
}

ORingQueue* Setup() {
  OEngineArea::SSetName(("kestrix-fuzz.area." + std::to_string(getpid())).c_str());
  if (!OEngineMemory::SStart(false, false))
    std::abort();
  ORegisterThreadMessage("Fuzz.Fields", &ReadFields,
                         {{"Flag", OMessageRegistry::KBool},
                          {"Count", OMessageRegistry::KInt32},
                          {"Name", OMessageRegistry::KUnit16, 3},
                          {"Call", OMessageRegistry::KFunction},
                          {"Target", OMessageRegistry::KPointer}});
  ORegisterMessage("Fuzz.NoHandler", {{"Value", OMessageRegistry::KDouble}});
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

  // A body of input bytes, read as one of the declared types.
  alignas(16) static char body[0x10004];
  std::memset(body, 0, sizeof body);
  std::memcpy(body, data, size < sizeof body ? size : sizeof body);
  try {
    ReadFields(reinterpret_cast<OMessageBody*>(body));
  } catch (const OException&) {
  }

  ring->writeWord = 0;
  ring->releaseWord = 0;
  ring->readCursor.position = 0;
  while (ring->pending.Load() > 0)
    ring->pending.Decrement();
  while (ring->pending.Load() < 0)
    ring->pending.Increment();
  return 0;
}
