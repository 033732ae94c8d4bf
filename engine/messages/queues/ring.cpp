// Ring queues in handle memory: reservation by compare-and-swap on the write word, commit and
// discard, the reader's take of a copy of each message, the handing of the copy to its handler,
// and the release of consumed entries in batches.
#include "engine/messages/queues/ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/atomic.h"
#include "engine/memory/exception.h"
#include "engine/memory/handlememory.h"
#include "engine/memory/internalerror.h"
#include "engine/memory/messageregistry.h"
#include "engine/messages/queues/entrypoints.h"
#include "platform/cpu.h"

namespace kestrix {
namespace {

static_assert(offsetof(ORingQueue, readCursor) % 16 == 0);
static_assert(offsetof(ORingQueue, readCursor) >= offsetof(ORingQueue, bufferSize) + 4 + 64);
static_assert(offsetof(ORingQueue, writeWord) >= offsetof(ORingQueue, readCursor) + 16 + 64);
static_assert(offsetof(ORingQueue, releaseWord) >= offsetof(ORingQueue, writeWord) + 8 + 64);
static_assert(offsetof(ORingQueue, pending) >= offsetof(ORingQueue, busy) + 1 + 64);
static_assert(offsetof(TPendingCount, stripes) == TPendingCount::KLine);
static_assert(sizeof(TPendingCount::TStripe) == TPendingCount::KLine);

constexpr uint32_t KStatusMask = 3;
constexpr uint32_t KReserved = 0;
constexpr uint32_t KCommitted = 1;
constexpr uint32_t KConsumed = 2;
// The longest pause (in pause instructions, about 20 microseconds) of a writer that lost the
// write word to another: while the others wait, the winner takes the word for its next
// reservations without waiting for the line, which is what keeps the ring fast under many
// writers.
constexpr int32_t KMostPauses = 1024;
// The most bytes of consumed entries that the reader keeps before it frees them.
constexpr int32_t KMostReleaseBatch = 4096;

int32_t Position(uint64_t word) {
  return static_cast<int32_t>(word & 0xFFFFFFFF);
}

uint32_t Generation(uint64_t word) {
  return static_cast<uint32_t>(word >> 32);
}

uint64_t Word(int32_t position, uint32_t generation) {
  return uint64_t{generation} << 32 | static_cast<uint32_t>(position);
}

std::atomic_ref<uint32_t> HeaderAt(char* buffer, int32_t position) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(buffer + position));
}

// Asks for the cache line of `address` in the state for writing, without waiting for it.
void PrefetchForWrite(const void* address) {
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
}

[[noreturn]] void Corrupt() {
  OThrowEngineError("Queue is corrupt.");
}

// The stripe where the calling thread counts its commits: the threads of a process take the
// stripes in turn.
int32_t CommitStripe() {
  static std::atomic<int32_t> next{0};
  thread_local const int32_t stripe =
      next.fetch_add(1, std::memory_order_relaxed) % TPendingCount::KStripes;
  return stripe;
}

} // namespace

void TPendingCount::Increment() {
  std::atomic_ref<uint32_t>(stripes[CommitStripe()].committed).fetch_add(1);
}

void TPendingCount::Decrement() {
  std::atomic_ref<uint32_t>(handled).fetch_add(1, std::memory_order_release);
}

int32_t TPendingCount::Load() const {
  // The handled count is read first: it never passes the number of commits, which only grows, so
  // a sum equal to it means that no committed message waited when it was read.
  const uint32_t done =
      std::atomic_ref<uint32_t>(const_cast<uint32_t&>(handled)).load(std::memory_order_acquire);
  uint32_t sum = 0;
  for (const TStripe& stripe : stripes)
    sum += std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stripe.committed))
               .load(std::memory_order_acquire);
  return static_cast<int32_t>(sum - done);
}

bool ORingQueue::View(char*& buffer, int32_t& size) const {
  size = std::atomic_ref<int32_t>(const_cast<int32_t&>(bufferSize)).load(std::memory_order_relaxed);
  const uint32_t handle = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(bufferHandle))
                              .load(std::memory_order_relaxed);
  buffer =
      size >= 16 && size % 4 == 0
          ? static_cast<char*>(OHandleMemory::SResolveRange(handle, static_cast<uint32_t>(size)))
          : nullptr;
  if (!buffer && (handle != 0 || size != 0)) {
    static TLogOnce unmapped;
    unmapped.Log("A ring's buffer handle 0x%08x and size %d name no block mapped here; not used",
                 handle, size);
  }
  return buffer != nullptr;
}

char* ORingQueue::Buffer() const {
  char* buffer = nullptr;
  int32_t size = 0;
  return View(buffer, size) ? buffer : nullptr;
}

bool ORingQueue::Create(int32_t bytes) {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  if (bytes < 16 || bytes % 4 != 0)
    return false;
  uint32_t handle = 0;
  if (!OHandleMemory::SAllocate(handle, static_cast<uint32_t>(bytes)))
    return false;
  bufferHandle = handle;
  bufferSize = bytes;
  readCursor.handleWord = &bufferHandle;
  std::memset(Buffer(), 0, static_cast<size_t>(bytes));
  return true;
}

void ORingQueue::Free() {
  if (bufferHandle)
    OHandleMemory::SFree(bufferHandle, bufferSize);
  bufferHandle = 0;
  bufferSize = 0;
}

void* ORingQueue::Reserve(int32_t n) {
  if ((n + 4) % 4 != 0)
    OThrowEngineError("Size not divisible by 4");
  char* buffer = nullptr;
  int32_t size = 0;
  const int32_t entry = n + 4;
  if (!View(buffer, size) || n < 0 || entry > size - 4)
    return nullptr;
  std::atomic_ref<uint64_t> write(writeWord);
  std::atomic_ref<uint64_t> release(releaseWord);
  int32_t backoff = 1;
  uint64_t seen = write.load(std::memory_order_acquire);
  for (;;) {
    const int32_t position = Position(seen);
    const int32_t released = Position(release.load(std::memory_order_acquire));
    if (position < 0 || position > size - 4 || position % 4 || released < 0 ||
        released > size - 4 || released % 4)
      Corrupt();
    if (position < released) {
      if (released - position - 1 < entry)
        return nullptr;
    } else if (size - position - 4 < entry) {
      if (released == 0)
        return nullptr;
      if (write.compare_exchange_strong(seen, Word(0, Generation(seen) + 1))) {
        uint32_t zero = 0;
        if (!HeaderAt(buffer, position).compare_exchange_strong(zero, KWrapMarker))
          OThrowEngineError("Allocated space not zeroed.");
        seen = write.load(std::memory_order_acquire);
      }
      continue;
    }
    // The entry's line is asked for while the write word is taken, so that the two waits overlap.
    PrefetchForWrite(buffer + position);
    if (!write.compare_exchange_weak(seen, Word(position + entry, Generation(seen) + 1),
                                     std::memory_order_acquire)) {
      // Another writer took the word meanwhile (`seen` now holds its value): a growing pause lets
      // the writers that compete for it take turns instead of failing together.
      for (int32_t i = 0; i < backoff; ++i)
        platform::SpinPause();
      backoff = std::min(backoff * 2, KMostPauses);
      continue;
    }
    // The space is this writer's alone from here: its first word is checked and written without
    // a locked operation, which would wait for the cache line that neighbouring writers share.
    std::atomic_ref<uint32_t> header = HeaderAt(buffer, position);
    if (header.load(std::memory_order_relaxed) != 0)
      OThrowEngineError("Allocated space not zeroed.");
    header.store(static_cast<uint32_t>(entry) | KReserved, std::memory_order_relaxed);
    return buffer + position + 4;
  }
}

std::atomic_ref<uint32_t> ORingQueue::NewHeader(void* payload, uint32_t& header) {
  // The payload came from Reserve of this process, in this process's view of the buffer, and
  // its space stays mapped until its entry is consumed: its header is read without looking the
  // buffer up again.
  std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(static_cast<char*>(payload) - 4));
  header = word.load(std::memory_order_acquire);
  if (static_cast<int32_t>(header & ~KStatusMask) < 4)
    OThrowEngineError("Size of pMessage is non-positive.");
  if ((header & KStatusMask) != KReserved)
    OThrowEngineError("Status of pMessage is not new.");
  return word;
}

void ORingQueue::Commit(void* payload) {
  uint32_t header = 0;
  std::atomic_ref<uint32_t> word = NewHeader(payload, header);
  pending.Increment();
  word.store((header & ~KStatusMask) | KCommitted, std::memory_order_release);
}

void ORingQueue::Discard(void* payload) {
  uint32_t header = 0;
  std::atomic_ref<uint32_t> word = NewHeader(payload, header);
  word.store((header & ~KStatusMask) | KConsumed, std::memory_order_release);
}

namespace {

// The read cursor is the reader's alone, and of its 16 bytes only the position ever changes: one
// store of that word changes the value as a whole (a 16-byte read sees it before or after), with
// no locked swap of all 16 bytes for every message.
void SetReadPosition(ORingQueue::TReadCursor& cursor, int32_t position) {
  std::atomic_ref<int32_t>(cursor.position).store(position, std::memory_order_release);
}

int32_t ReadPosition(const ORingQueue::TReadCursor& cursor) {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(cursor.position))
      .load(std::memory_order_acquire);
}

// The size of an entry whose header is at `position`; raises when it leaves the ring.
int32_t EntrySize(uint32_t header, int32_t position, int32_t size) {
  const auto bytes = static_cast<int32_t>(header & ~KStatusMask);
  if (bytes <= 0 || bytes > size - 4 - position)
    Corrupt();
  return bytes;
}

} // namespace

// Inlined into TakeEntry, whose main work it is, so that a take costs no extra call.
[[gnu::always_inline]] inline ORingQueue::TEntry ORingQueue::PopEntry(char* buffer, int32_t size) {
  const int32_t start = ReadPosition(readCursor);
  int32_t position = start;
  for (int32_t steps = 0; steps <= size / 4; ++steps) {
    if (position < 0 || position > size - 4 || position % 4)
      Corrupt();
    const uint32_t header = HeaderAt(buffer, position).load(std::memory_order_acquire);
    if (header == KWrapMarker) {
      position = 0;
      continue;
    }
    const uint32_t status = header & KStatusMask;
    if (header == 0 || status == KReserved) {
      if (position != start)
        SetReadPosition(readCursor, position);
      FreeConsumed(buffer, size);
      return {nullptr, 0, 0};
    }
    if (status != KCommitted && status != KConsumed)
      Corrupt();
    const int32_t bytes = EntrySize(header, position, size);
    if (status == KConsumed) {
      position += bytes;
      continue;
    }
    const int32_t next = position + bytes;
    const bool wraps = HeaderAt(buffer, next).load(std::memory_order_acquire) == KWrapMarker;
    SetReadPosition(readCursor, wraps ? 0 : next);
    return {reinterpret_cast<OMessageBody*>(buffer + position + 4), position, bytes};
  }
  Corrupt();
}

// Inlined into TakeEntry, as PopEntry is.
[[gnu::always_inline]] inline void ORingQueue::ReleaseEntry(char* buffer, int32_t size,
                                                            int32_t position, int32_t bytes) {
  HeaderAt(buffer, position)
      .store(static_cast<uint32_t>(bytes) | KConsumed, std::memory_order_release);
  const int32_t released =
      Position(std::atomic_ref<uint64_t>(releaseWord).load(std::memory_order_relaxed));
  const int64_t end = int64_t{position} + bytes;
  if ((end - released + size) % size < std::min(KMostReleaseBatch, size / 16))
    return;
  FreeConsumed(buffer, size);
}

void ORingMessage::CopyFrom(const char* payload, int32_t bytes) {
  if (bytes > KInline) {
    mHeap = std::make_unique<char[]>(static_cast<size_t>(bytes));
    mPlace = mHeap.get();
  } else {
    mPlace = mInline;
  }
  std::memcpy(mPlace, payload, static_cast<size_t>(bytes));
  mBytes = bytes >= 4 ? bytes : 0;
  if (mBytes)
    reinterpret_cast<OMessageBody*>(mPlace)->cursor = 0;
}

bool ORingQueue::TakeEntry(char* buffer, int32_t size, ORingMessage& message) {
  const TEntry entry = PopEntry(buffer, size);
  if (!entry.body)
    return false;
  // The copy holds the body's type and cursor words and what the entry has room for, up to the
  // largest body a type can declare: whatever the other process writes into the entry from here
  // on is not seen.
  message.CopyFrom(reinterpret_cast<const char*>(entry.body),
                   std::min(entry.bytes - 4, 4 + OMessageRegistry::KMaxBodySize));
  ReleaseEntry(buffer, size, entry.position, entry.bytes);
  return true;
}

bool ORingQueue::Take(ORingMessage& message) {
  char* buffer = nullptr;
  int32_t size = 0;
  return View(buffer, size) && TakeEntry(buffer, size, message);
}

void ORingQueue::FreeConsumed(char* buffer, int32_t size) {
  std::atomic_ref<uint64_t> release(releaseWord);
  const uint64_t start = release.load(std::memory_order_relaxed);
  int32_t position = Position(start);
  for (int32_t steps = 0; steps <= size / 4; ++steps) {
    if (position < 0 || position > size - 4 || position % 4)
      Corrupt();
    const uint32_t header = HeaderAt(buffer, position).load(std::memory_order_acquire);
    const bool consumed =
        header != KWrapMarker && header != 0 && (header & KStatusMask) == KConsumed;
    if (header != KWrapMarker && !consumed)
      break;
    const int32_t bytes = consumed ? EntrySize(header, position, size) : 4;
    const int32_t next = consumed ? position + bytes : 0;
    if (ReadPosition(readCursor) == position)
      SetReadPosition(readCursor, next);
    for (int32_t i = 0; i < bytes; i += 4)
      HeaderAt(buffer, position + i).store(0, std::memory_order_relaxed);
    position = next;
  }
  if (position == Position(start))
    return;
  // Only the reader moves the release word, so it is published by a store, after the zeroing: a
  // writer that sees the new position finds the space before it zero.
  release.store(Word(position, Generation(start) + 1), std::memory_order_release);
}

bool ORingQueue::RunOne() {
  char* buffer = nullptr;
  int32_t size = 0;
  if (!View(buffer, size))
    return false;
  ORingMessage message;
  TLastType last;
  const bool ran = RunNext(buffer, size, message, last);
  if (ran)
    FreeConsumed(buffer, size);
  return ran;
}

bool ORingQueue::RunNext(char* buffer, int32_t size, ORingMessage& message, TLastType& last) {
  // The handler sees the copy alone, so the entry goes back to the writers before it runs.
  if (!TakeEntry(buffer, size, message))
    return false;
  OMessageBody* const body = message.Body();
  const int32_t type = body ? body->type : -1;
  if (type != last.type) {
    last = {type, OMessageRegistry::SBodySize(type), nullptr};
    if (last.bodySize >= 0)
      last.handler = OMessageRegistry::SLocalHandler(type);
    // A type without a handler here is looked up again at its next message: a handler may be
    // bound meanwhile.
    if (!last.handler)
      last.type = -1;
  }
  const OMessageHandler handler =
      last.bodySize >= 0 && last.bodySize <= message.Bytes() - 4 ? last.handler : nullptr;
  if (!handler) {
    static TLogOnce unhandled;
    unhandled.Log("A queued message of type %d (%s) has no handler here or does not fit its "
                  "entry; dropped",
                  type,
                  OMessageRegistry::STypeName(type) ? OMessageRegistry::STypeName(type) : "?");
    pending.Decrement();
    return true;
  }
  try {
    handler(body);
  } catch (...) {
    const uint64_t word = std::atomic_ref<uint64_t>(errorFunction).load(std::memory_order_acquire);
    const void* function = nullptr;
    if (!OEntryPoints::SResolveWord(word, OEntryPoints::SPurpose<OQueueErrorFunction>(),
                                    function)) {
      static TLogOnce badCallback;
      badCallback.Log("A queue's error callback is no function registered here; not called");
    } else if (function) {
      const char* const name = OMessageRegistry::STypeName(type);
      reinterpret_cast<OQueueErrorFunction>(const_cast<void*>(function))(
          std::atomic_ref<uint64_t>(errorUserValue).load(), name ? name : "");
    }
    pending.Decrement();
    FreeConsumed(buffer, size);
    throw;
  }
  pending.Decrement();
  return true;
}

void ORingQueue::RunAll() {
  std::atomic_ref<uint8_t> running(busy);
  struct TRestore {
    std::atomic_ref<uint8_t>& running;
    uint8_t previous;
    ~TRestore() { running.store(previous); }
  } restore{running, running.exchange(1)};
  char* buffer = nullptr;
  int32_t size = 0;
  if (!View(buffer, size))
    return;
  int32_t write = 0;
  int32_t released = 0;
  Positions(write, released);
  // The positions come from shared memory: their distance is taken in 64 bits, where no pair of
  // them overflows.
  const int64_t distance = (int64_t{write} - released) % size;
  AtomicStoreMax(&highWater, static_cast<int32_t>((distance + size) % size));
  // The buffer is looked up once for the run: the ring's buffer stays while its pool lives.
  ORingMessage message;
  TLastType last;
  while (RunNext(buffer, size, message, last)) {
  }
}

void ORingQueue::Positions(int32_t& write, int32_t& release) const {
  write = Position(std::atomic_ref<uint64_t>(const_cast<uint64_t&>(writeWord)).load());
  release = Position(std::atomic_ref<uint64_t>(const_cast<uint64_t&>(releaseWord)).load());
}

int32_t ORingQueue::HighWater() const {
  return std::atomic_ref<int32_t>(const_cast<int32_t&>(highWater)).load();
}

void ORingQueue::ResetHighWater() {
  std::atomic_ref<int32_t>(highWater).store(0);
}

void ORingQueue::SetErrorCallback(uint64_t userValue, OQueueErrorFunction function) {
  std::atomic_ref<uint64_t>(errorUserValue).store(userValue);
  std::atomic_ref<uint64_t>(errorFunction)
      .store(OEntryPoints::SWordOf(reinterpret_cast<const void*>(function),
                                   OEntryPoints::SPurpose<OQueueErrorFunction>()),
             std::memory_order_release);
}
} // namespace kestrix
